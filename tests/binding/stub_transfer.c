/* Stand-in for the engine library in the binding's tests: built from the engine's own header, it writes every
 * call it receives, with the records as the engine would read them, as one line to the file named by $STUB_LOG,
 * and answers with figures the tests can recognise. Results are scripted through the environment. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transfer.h"

static int32_t g_upload_calls;
static JobStateChangedCallback g_job_state_callback;

__attribute__((format(printf, 1, 2))) static void record(const char* format, ...) {
    const char* path = getenv("STUB_LOG");
    if (!path) return;
    FILE* log = fopen(path, "a");
    if (!log) return;
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fputc('\n', log);
    fclose(log);
}

/* The n-th (from 0) value of the comma-separated list in $name, the last one past its end, 0 without a list. */
static int32_t scripted(const char* name, int32_t n) {
    const char* list = getenv(name);
    if (!list || !*list) return 0;
    int32_t value = 0;
    for (int32_t i = 0; i <= n; ++i) {
        char* end;
        value = (int32_t)strtol(list, &end, 10);
        if (*end != ',') break;
        list = end + 1;
    }
    return value;
}

/* A text field must end within its 512 bytes. */
static const char* field(const char* text) { return memchr(text, 0, TRANSFER_TEXT_SIZE) ? text : "<no NUL>"; }

int32_t Vostrel_InitTransfer(const char* app_name) {
    record("InitTransfer %s", app_name ? app_name : "<null>");
    return scripted("STUB_INIT_RESULT", 0);
}

void Vostrel_CleanupTransfer(void) { record("CleanupTransfer"); }

int32_t Vostrel_UserLogin(const char* token, int32_t uid) {
    record("UserLogin %s %d", token, uid);
    return 0;
}

int32_t Vostrel_Upload(const char* token, int32_t uid, int32_t job_id, int32_t reserved, int32_t count,
                       const TAG_TRANS_UPLOAD_ENTRY* entries) {
    record("Upload %s %d %d %d %d", token, uid, job_id, reserved, count);
    for (int32_t i = 0; i < count; ++i)
        record("entry %d|%s|%s", entries[i].file_type, field(entries[i].local_path), field(entries[i].remote_path));
    return scripted("STUB_UPLOAD_RESULTS", g_upload_calls++);
}

int32_t Vostrel_Download(const char* token, int32_t uid, int32_t job_id, int32_t job_kind, const char* local_folder) {
    record("Download %s %d %d %d %s", token, uid, job_id, job_kind, local_folder);
    return scripted("STUB_RESULT", 0);
}

int32_t Vostrel_RefreshTheJob(const char* token, int32_t uid, int32_t job_id) {
    record("RefreshTheJob %s %d %d", token, uid, job_id);
    return scripted("STUB_RESULT", 0);
}

int32_t Vostrel_ControlTheJob(const char* token, int32_t uid, int32_t job_id, int32_t kind, int32_t command) {
    record("ControlTheJob %s %d %d %d %d", token, uid, job_id, kind, command);
    return scripted("STUB_RESULT", 0);
}

int32_t Vostrel_ControlAllJob(const char* token, int32_t uid, int32_t kind, int32_t command) {
    record("ControlAllJob %s %d %d %d", token, uid, kind, command);
    return 0;
}

int32_t Vostrel_GetTheUploadTaskProgress(const char* token, int32_t uid, int32_t job_id,
                                         TAG_JOB_TRANS_PROGRESS* out) {
    record("GetTheUploadTaskProgress %s %d %d", token, uid, job_id);
    out->job_id = job_id;
    out->speed = 5000000000ULL;
    out->progress = 42;
    out->status = 1;
    out->file_total_count = 9;
    out->file_done_count = 4;
    return 0;
}

/* Like the engine: only the first four fields, and -1 for a job it does not hold. */
int32_t Vostrel_GetTheDownloadTaskProgress(const char* token, int32_t uid, int32_t job_id,
                                           TAG_JOB_TRANS_PROGRESS* out) {
    record("GetTheDownloadTaskProgress %s %d %d", token, uid, job_id);
    out->job_id = job_id;
    out->speed = 77;
    out->progress = 50;
    out->status = 2;
    return -1;
}

/* $STUB_JOB_COUNT records numbered from 100; with $STUB_NULL_LIST set, that count comes with a null list. */
static int32_t all_progress(const char* name, uint64_t* total_speed, uint32_t* total_progress, uint32_t* job_count,
                            TAG_JOB_TRANS_PROGRESS** list) {
    record("%s", name);
    uint32_t count = (uint32_t)scripted("STUB_JOB_COUNT", 0);
    *total_speed = 0;
    *total_progress = 0;
    *job_count = count;
    *list = NULL;
    if (getenv("STUB_NULL_LIST")) return 0;
    *list = calloc(count ? count : 1, sizeof(TAG_JOB_TRANS_PROGRESS));
    for (uint32_t i = 0; i < count; ++i) {
        (*list)[i].job_id = (int32_t)(100 + i);
        (*list)[i].speed = 1000 * (i + 1);
        (*list)[i].progress = 10 * i;
        (*list)[i].status = 1;
        (*list)[i].file_total_count = (int32_t)i;
        *total_speed += (*list)[i].speed;
    }
    return 0;
}

int32_t Vostrel_GetAllUploadTaskProgress(const char* token, int32_t uid, uint64_t* total_speed,
                                         uint32_t* total_progress, uint32_t* job_count,
                                         TAG_JOB_TRANS_PROGRESS** list) {
    (void)token;
    (void)uid;
    return all_progress("GetAllUploadTaskProgress", total_speed, total_progress, job_count, list);
}

int32_t Vostrel_GetAllDownloadTaskProgress(const char* token, int32_t uid, uint64_t* total_speed,
                                           uint32_t* total_progress, uint32_t* job_count,
                                           TAG_JOB_TRANS_PROGRESS** list) {
    (void)token;
    (void)uid;
    return all_progress("GetAllDownloadTaskProgress", total_speed, total_progress, job_count, list);
}

void Vostrel_FreeProgressList(void* list) {
    record("FreeProgressList %s", list ? "list" : "null");
    free(list);
}

int32_t Vostrel_SetJobStateChangedCallback(const char* token, int32_t uid, JobStateChangedCallback cb) {
    record("SetJobStateChangedCallback %s %d %s", token, uid, cb ? "function" : "null");
    g_job_state_callback = cb;
    return 0;
}

int32_t Vostrel_GetTransParas(TAG_TRANS_PARAS* out) {
    record("GetTransParas");
    out->max_upload_files = 8;
    out->max_download_files = 3;
    out->file_max_upload_speed = 1000;
    out->file_max_download_speed = 4000000000U;
    return 0;
}

int32_t Vostrel_SetTransParas(const TAG_TRANS_PARAS* paras) {
    record("SetTransParas %u %u %u %u %u|%s|%s", paras->max_upload_files, paras->max_download_files,
           paras->file_max_upload_speed, paras->file_max_download_speed, paras->hash_type,
           field(paras->restapi_prefix), field(paras->dlapi_prefix));
    return 0;
}

const char* Vostrel_LibVersion(void) { return "1.3.42.2008"; }

/* Test hook: calls the registered job-state callback from a thread of its own, as the engine's workers do. */
struct job_state {
    int32_t job_id, kind, status;
};

static void* fire(void* arg) {
    struct job_state* state = arg;
    g_job_state_callback(state->job_id, state->kind, state->status);
    return NULL;
}

void stub_fire_job_state(int32_t job_id, int32_t kind, int32_t status) {
    struct job_state state = {job_id, kind, status};
    pthread_t thread;
    if (!g_job_state_callback || pthread_create(&thread, NULL, fire, &state) != 0) return;
    pthread_join(thread, NULL);
}
