// The running totals of download jobs as SQL text, shared by the schema's steps (their triggers) and the start-up
// reset (their recompute); text only, with no connection and no lock of its own.
#pragma once

#include <string>

namespace transfer {

// The running totals of one download job as sums over its file rows; `job` names the job's id in the statement.
// download_bytes counts the files downloaded without error, done_file_count every finished file.
std::string JobTotalsOf(const std::string& job);

// Adds (sign "+") or takes back (sign "-") one file row (`row` is NEW or OLD) in its job's running totals.
std::string CountFileRow(const std::string& row, const char* sign);

}  // namespace transfer
