// Strict reading of the farm's JSON replies, shared by every reply reader of the engine. A member is absent
// (no member, or null), read as the expected type, or wrong (another type, or a number outside the type's range);
// a reader rejects the whole reply at the first wrong member, so nothing of a bad reply is ever half-applied.
// Stateless: any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

namespace transfer {

enum class JsonField { kAbsent, kRead, kWrong };

// Parses a whole text as one JSON value: no comments, nothing but blanks after the value.
bool ParseJson(const std::string& text, Json::Value& out);

// A JSON number whose integer value (fractions cut toward zero) fits the type. Booleans and texts are not numbers.
bool AsInt32(const Json::Value& value, int32_t& out);
bool AsUInt32(const Json::Value& value, uint32_t& out);
bool AsInt64(const Json::Value& value, int64_t& out);

// Members of `object` (which must be an object). `out` is changed only when the result is kRead.
JsonField ReadInt32(const Json::Value& object, const char* key, int32_t& out);
JsonField ReadUInt32(const Json::Value& object, const char* key, uint32_t& out);
JsonField ReadInt64(const Json::Value& object, const char* key, int64_t& out);
JsonField ReadText(const Json::Value& object, const char* key, std::string& out);
// A boolean, or a number read as true when its integer value is not 0.
JsonField ReadFlag(const Json::Value& object, const char* key, bool& out);

}  // namespace transfer
