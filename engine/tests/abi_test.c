/* The record layouts and code values are an ABI shared with the binding and the client: checked as C. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "transfer.h"

/* Shared by the CHECK_EQ uses and the hand-written checks in main: each mismatch adds one, nothing
   resets it, and the exit status is taken from it at the end. */
static int failures = 0;

/* Both sides are widened to long long first, so a size_t from sizeof or offsetof and a plain int
   constant compare and print alike, and each argument is evaluated once. A mismatch is counted
   rather than ending the run, so one run lists every layout that moved. #actual puts the checked
   expression itself into the message. */
#define CHECK_EQ(actual, expected)                                                               \
    do {                                                                                         \
        long long a_ = (long long)(actual), e_ = (long long)(expected);                          \
        if (a_ != e_) {                                                                          \
            fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_); \
            failures++;                                                                          \
        }                                                                                        \
    } while (0)

int main(void) {
    /* The size alone would miss two fields of equal width changing places: with max_upload_files
       and max_download_files swapped it stays 1044, and only the offsets 0 and 4 show it. Hence
       size and offsets are both pinned. */
    CHECK_EQ(sizeof(TAG_TRANS_PARAS), 1044);
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, max_upload_files), 0);
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, max_download_files), 4);
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, file_max_upload_speed), 8);
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, file_max_download_speed), 12);
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, hash_type), 16);
    /* An odd offset: hash_type takes the single byte at 16 and the text follows with no padding. */
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, restapi_prefix), 17);
    CHECK_EQ(offsetof(TAG_TRANS_PARAS, dlapi_prefix), 529);
    /* Smaller than sizeof: 529 + 512 = 1041 ends with the last prefix, and the remaining 3 bytes
       up to 1044 are tail padding. */
    CHECK_EQ(TRANS_PARAS_READ_SIZE, 1041);

    /* 4 + 512 + 512 = 1028, so this record has no padding at all. */
    CHECK_EQ(sizeof(TAG_TRANS_UPLOAD_ENTRY), 1028);
    CHECK_EQ(offsetof(TAG_TRANS_UPLOAD_ENTRY, file_type), 0);
    CHECK_EQ(offsetof(TAG_TRANS_UPLOAD_ENTRY, local_path), 4);
    CHECK_EQ(offsetof(TAG_TRANS_UPLOAD_ENTRY, remote_path), 516);

    /* is_dir starts at 528, and the record is rounded up to 536, a multiple of 8. */
    CHECK_EQ(sizeof(TAG_TRANS_DOWNLOAD_ENTRY), 536);
    CHECK_EQ(offsetof(TAG_TRANS_DOWNLOAD_ENTRY, remote_path), 0);
    CHECK_EQ(offsetof(TAG_TRANS_DOWNLOAD_ENTRY, file_size), 512);
    CHECK_EQ(offsetof(TAG_TRANS_DOWNLOAD_ENTRY, modify_time), 520);
    CHECK_EQ(offsetof(TAG_TRANS_DOWNLOAD_ENTRY, is_dir), 528);

    CHECK_EQ(sizeof(TAG_JOB_TRANS_PROGRESS), 32);
    CHECK_EQ(offsetof(TAG_JOB_TRANS_PROGRESS, job_id), 0);
    /* Speed sits at 8, not right behind a 4-byte job_id. */
    CHECK_EQ(offsetof(TAG_JOB_TRANS_PROGRESS, speed), 8);
    CHECK_EQ(offsetof(TAG_JOB_TRANS_PROGRESS, progress), 16);
    CHECK_EQ(offsetof(TAG_JOB_TRANS_PROGRESS, status), 20);
    CHECK_EQ(offsetof(TAG_JOB_TRANS_PROGRESS, file_total_count), 24);
    CHECK_EQ(offsetof(TAG_JOB_TRANS_PROGRESS, file_done_count), 28);

    /* Speed, progress and status keep the offsets they have in TAG_JOB_TRANS_PROGRESS; this record
       ends at 24, where the file counts begin there. */
    CHECK_EQ(sizeof(TAG_DOWNLOAD_JOB_TRANS_PROGRESS), 24);
    CHECK_EQ(offsetof(TAG_DOWNLOAD_JOB_TRANS_PROGRESS, speed), 8);
    CHECK_EQ(offsetof(TAG_DOWNLOAD_JOB_TRANS_PROGRESS, progress), 16);
    CHECK_EQ(offsetof(TAG_DOWNLOAD_JOB_TRANS_PROGRESS, status), 20);

    /* Code tables, as the binding mirrors them. */
    static const struct { long long actual, expected; const char* name; } codes[] = {
        {JOB_CTRL_ERRNO_SUCCESS, 0, "JOB_CTRL_ERRNO_SUCCESS"},
        {JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST, -1, "JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST"},
        {JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE, -2, "JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE"},
        {JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT, -3, "JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT"},
        {JOB_CTRL_ERRNO_CMD_DB_ERROR, -4, "JOB_CTRL_ERRNO_CMD_DB_ERROR"},
        {JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST, -5, "JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST"},
        {JOB_STATUS_INVALID, 0, "JOB_STATUS_INVALID"},
        {JOB_STATUS_TRANSFERING, 1, "JOB_STATUS_TRANSFERING"},
        {JOB_STATUS_DOWNLOADING, 1, "JOB_STATUS_DOWNLOADING"},
        {JOB_STATUS_STOPED, 2, "JOB_STATUS_STOPED"},
        {JOB_STATUS_DONE, 3, "JOB_STATUS_DONE"},
        {JOB_STATUS_SUPER_SPEED, 7, "JOB_STATUS_SUPER_SPEED"},
        {ERROR_NETWORK_ERROR, 4, "ERROR_NETWORK_ERROR"},
        {ERROR_PERMISSION_DENIED, 5, "ERROR_PERMISSION_DENIED"},
        {ERROR_NOT_ENOUGH_SPACE, 6, "ERROR_NOT_ENOUGH_SPACE"},
        {ERROR_HTTP_403, 8, "ERROR_HTTP_403"},
        {ERROR_HTTP_404, 9, "ERROR_HTTP_404"},
        {ERROR_NO_SUCH_FILE, 10, "ERROR_NO_SUCH_FILE"},
        {ERROR_BAD_REQUEST, 11, "ERROR_BAD_REQUEST"},
        {ERROR_SERVER_INTERNAL_ERROR, 12, "ERROR_SERVER_INTERNAL_ERROR"},
        {ERROR_OPEN_LOCAL_FILE_FAILED, 13, "ERROR_OPEN_LOCAL_FILE_FAILED"},
        {ERROR_WRITE_LOCAL_FILE_FAILED, 14, "ERROR_WRITE_LOCAL_FILE_FAILED"},
        {ERROR_RENAME_FILE_FAILED, 15, "ERROR_RENAME_FILE_FAILED"},
        {ERROR_NO_SUCH_JOB, 16, "ERROR_NO_SUCH_JOB"},
        {ERROR_ABORTED_BY_CALLBACK, 17, "ERROR_ABORTED_BY_CALLBACK"},
        {ERROR_INVALID_PARAMETERS, 18, "ERROR_INVALID_PARAMETERS"},
        {ERROR_FILE_CHANGED, 19, "ERROR_FILE_CHANGED"},
        {JOB_STATUS_NETWORK_ERROR, 4, "JOB_STATUS_NETWORK_ERROR"},
        {JOB_STATUS_NO_PERMISSION, 5, "JOB_STATUS_NO_PERMISSION"},
        {JOB_CONTROL_START_CMD, 1, "JOB_CONTROL_START_CMD"},
        {JOB_CONTROL_STOP_CMD, 2, "JOB_CONTROL_STOP_CMD"},
        {JOB_CONTROL_RESTART_CMD, 3, "JOB_CONTROL_RESTART_CMD"},
        {JOB_CONTROL_DELETE_CMD, 4, "JOB_CONTROL_DELETE_CMD"},
        {JOB_CONTROL_CHECK_CMD, 5, "JOB_CONTROL_CHECK_CMD"},
    };
    /* The bound follows the table, so a new row is checked without further change; a code with no
       row is not checked. */
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) {
        if (codes[i].actual != codes[i].expected) {
            /* CHECK_EQ would print the text "codes[i].actual" for every row, so the message is
               written here with the row's name. */
            fprintf(stderr, "%s is %lld, expected %lld\n", codes[i].name, codes[i].actual, codes[i].expected);
            failures++;
        }
    }

    /* The second test compares addresses, not text: two calls must return the same pointer, so a
       version string built in a new buffer per call fails even when its text matches. */
    if (strcmp(Vostrel_LibVersion(), "1.3.42.2008") != 0 || Vostrel_LibVersion() != Vostrel_LibVersion()) {
        fprintf(stderr, "Vostrel_LibVersion is wrong or not stable\n");
        failures++;
    }

    printf("%s\n", failures ? "abi: FAILED" : "abi: ok");
    /* The count is reduced to 0 or 1 because a POSIX exit status keeps only the low 8 bits: 256
       failures returned as they are would read as success. */
    return failures ? 1 : 0;
}
