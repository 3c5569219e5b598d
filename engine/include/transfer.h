/* C interface of the transfer engine: records, codes, callbacks and the 26 exports.
 * Record layouts are an ABI shared with the Python binding and the client: field offsets and sizes are fixed and
 * asserted by a test compiled as C. All text is NUL-terminated UTF-8. */
#ifndef TRANSFER_H
#define TRANSFER_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(TRANSFER_BUILDING)
#    define TRANSFER_API __declspec(dllexport)
#  else
#    define TRANSFER_API __declspec(dllimport)
#  endif
#else
#  define TRANSFER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TRANSFER_TEXT_SIZE 512

/* Job-control results. */
#define JOB_CTRL_ERRNO_SUCCESS 0
#define JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST (-1)
#define JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE (-2)
#define JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT (-3)
#define JOB_CTRL_ERRNO_CMD_DB_ERROR (-4)
#define JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST (-5)

/* Job states. */
#define JOB_STATUS_INVALID 0
#define JOB_STATUS_TRANSFERING 1
#define JOB_STATUS_DOWNLOADING 1
#define JOB_STATUS_STOPED 2
#define JOB_STATUS_DONE 3
#define JOB_STATUS_SUPER_SPEED 7

/* Transfer error codes. */
#define ERROR_NETWORK_ERROR 4
#define ERROR_PERMISSION_DENIED 5
#define ERROR_NOT_ENOUGH_SPACE 6
#define ERROR_HTTP_403 8
#define ERROR_HTTP_404 9
#define ERROR_NO_SUCH_FILE 10
#define ERROR_BAD_REQUEST 11
/* Also the code of a download given up because the farm serves it with another size than it lists. */
#define ERROR_SERVER_INTERNAL_ERROR 12
#define ERROR_OPEN_LOCAL_FILE_FAILED 13
#define ERROR_WRITE_LOCAL_FILE_FAILED 14
#define ERROR_RENAME_FILE_FAILED 15
#define ERROR_NO_SUCH_JOB 16
#define ERROR_ABORTED_BY_CALLBACK 17
#define ERROR_INVALID_PARAMETERS 18
#define ERROR_FILE_CHANGED 19

#define JOB_STATUS_NETWORK_ERROR ERROR_NETWORK_ERROR
#define JOB_STATUS_NO_PERMISSION ERROR_PERMISSION_DENIED

/* Job commands. */
typedef enum TAG_JOB_OPERATE_CMD {
    JOB_CONTROL_START_CMD = 1,
    JOB_CONTROL_STOP_CMD = 2,
    JOB_CONTROL_RESTART_CMD = 3,
    JOB_CONTROL_DELETE_CMD = 4,
    JOB_CONTROL_CHECK_CMD = 5
} TAG_JOB_OPERATE_CMD;

/* Job kinds of the control exports and of the job-state callback; any kind other than 1 means download. */
#define JOB_KIND_UPLOAD 1
#define JOB_KIND_DOWNLOAD 2

#pragma pack(push, 1)
/* Transfer parameters: 1041 bytes of fields, padded to 1044 so arrays and C callers keep 4-byte alignment.
 * The engine never reads past byte 1041, so a packed 1041-byte caller record is accepted. */
typedef struct TAG_TRANS_PARAS {
    uint32_t max_upload_files;        /* 0 */
    uint32_t max_download_files;      /* 4 */
    uint32_t file_max_upload_speed;   /* 8 */
    uint32_t file_max_download_speed; /* 12 */
    uint8_t hash_type;                /* 16 */
    char restapi_prefix[TRANSFER_TEXT_SIZE]; /* 17 */
    char dlapi_prefix[TRANSFER_TEXT_SIZE];   /* 529 */
    uint8_t reserved_tail[3];         /* 1041: tail padding, never read */
} TAG_TRANS_PARAS;
#pragma pack(pop)

#define TRANS_PARAS_READ_SIZE 1041

typedef struct TAG_TRANS_UPLOAD_ENTRY {
    int32_t file_type;                     /* 0 */
    char local_path[TRANSFER_TEXT_SIZE];   /* 4 */
    char remote_path[TRANSFER_TEXT_SIZE];  /* 516 */
} TAG_TRANS_UPLOAD_ENTRY;

typedef struct TAG_TRANS_DOWNLOAD_ENTRY {
    char remote_path[TRANSFER_TEXT_SIZE];  /* 0 */
    uint64_t file_size;                    /* 512 */
    uint64_t modify_time;                  /* 520 */
    int32_t is_dir;                        /* 528; 4 bytes of padding follow */
} TAG_TRANS_DOWNLOAD_ENTRY;

typedef struct TAG_JOB_TRANS_PROGRESS {
    int32_t job_id;            /* 0; 4 bytes of padding follow */
    uint64_t speed;            /* 8 */
    uint32_t progress;         /* 16 */
    int32_t status;            /* 20 */
    int32_t file_total_count;  /* 24 */
    int32_t file_done_count;   /* 28 */
} TAG_JOB_TRANS_PROGRESS;

/* The first four fields of TAG_JOB_TRANS_PROGRESS, which is all that download progress fills. */
typedef struct TAG_DOWNLOAD_JOB_TRANS_PROGRESS {
    int32_t job_id;
    uint64_t speed;
    uint32_t progress;
    int32_t status;
} TAG_DOWNLOAD_JOB_TRANS_PROGRESS;

/* Every export runs on the caller's thread; callbacks run on engine threads and must return promptly. Int exports
 * return -1 while no engine runs (before Vostrel_InitTransfer, after a failed one, after clean-up, and in a child
 * forked without exec from the process that started it: the engine's threads, store and log stay the parent's, and
 * the child's exit leaves them alone). */
typedef void (*JobStateChangedCallback)(int32_t job_id, int32_t kind, int32_t status);
typedef void (*TransFailedListCallback)(int32_t job_id, int32_t value, int32_t count,
                                        const TAG_TRANS_UPLOAD_ENTRY* entries);
/* Kept but never called by the engine. */
typedef void (*FileTransferSucceedCallback)(void);

/* Works in <base>/<app_name> (base: $APPDATA, else $XDG_DATA_HOME, else ~/.local/share; null: "vostrelTranfer";
 * "": the base folder itself). 0 running; -1 after clean-up, or for a name that is no single folder name ("..", one
 * holding a separator); -20202 (file busy) while another process's engine holds the work folder (standard error and
 * the folder's transfer.log name the folder and that process); -20210 when anything but a regular file of one link
 * stands at transfer.lock; other -20xxx work folder; >0 copy errno. The engine holds transfer.lock from here until
 * clean-up or its process's end, however that ends; a child forked from the process never holds it. */
TRANSFER_API int32_t Vostrel_InitTransfer(const char* app_name);
/* Stops every engine thread and waits for each. Once it returns no callback runs: it waits for the callbacks in
 * flight on other threads (so a callback must not wait for the thread that cleans up). It may be called from inside
 * a callback, the job-state callback of a job's end above all: the engine stops as from any other thread, but the
 * callback's own thread cannot be waited for; it ends once that callback returns, after recording the file it had in
 * hand. A later call from another thread, or the process's exit, waits for it and then leaves the store file whole. */
TRANSFER_API void Vostrel_CleanupTransfer(void);
/* 0 (-1 without an engine); a uid of 0 or less is nobody: nothing transfers until a positive one is set. */
TRANSFER_API int32_t Vostrel_UserLogin(const char* token, int32_t uid);
/* 0 stored; 18 bad entries; -5 job id stored already; -4 store failure. Entries are copied: caller keeps them. */
TRANSFER_API int32_t Vostrel_Upload(const char* token, int32_t uid, int32_t job_id, int32_t reserved, int32_t count,
                                    const TAG_TRANS_UPLOAD_ENTRY* entries);
/* 0 stored; 18 empty or relative folder; -5 stored already (still re-listed); -4 store failure. */
TRANSFER_API int32_t Vostrel_Download(const char* token, int32_t uid, int32_t job_id, int32_t job_kind,
                                      const char* local_folder);
/* 0 stored; 18 bad entries or an empty or relative folder; -5; -4. Entries and folder are copied. */
TRANSFER_API int32_t Vostrel_DownloadTheFile(const char* token, int32_t uid, int32_t job_id, int32_t reserved,
                                             int32_t count, const TAG_TRANS_DOWNLOAD_ENTRY* entries,
                                             const char* local_folder);
/* 0; 16 (ERROR_NO_SUCH_JOB) for a job that is no download job of the store; another positive code when the store
 * fails. The download job's files are fetched again and its list is asked for at once, as for a new job: the job
 * reads status 1 until the farm's list is whole again and every listed file has ended, then 3. */
TRANSFER_API int32_t Vostrel_RefreshTheJob(const char* token, int32_t uid, int32_t job_id);
/* 0, or -1 when the store statement fails; the job goes ahead of every other upload job. */
TRANSFER_API int32_t Vostrel_SetPriorUpload(const char* token, int32_t uid, int32_t job_id);
/* 0, or -1 when the store statement fails; the job goes back to the lowest rank. */
TRANSFER_API int32_t Vostrel_CancelPriorUpload(const char* token, int32_t uid, int32_t job_id);
/* 0, or -1 when the store statement fails; the job goes ahead of every other download job. */
TRANSFER_API int32_t Vostrel_SetPriorDownload(const char* token, int32_t uid, int32_t job_id);
/* 0, or -1 when the store statement fails; the job goes back to the lowest rank. */
TRANSFER_API int32_t Vostrel_CancelPriorDownload(const char* token, int32_t uid, int32_t job_id);
/* A job-control result (0, -1 to -5); kind 1 upload, any other download; command TAG_JOB_OPERATE_CMD. */
TRANSFER_API int32_t Vostrel_ControlTheJob(const char* token, int32_t uid, int32_t job_id, int32_t kind,
                                           int32_t command);
/* 0 always (-1 without an engine); the command on each of the user's jobs of that kind. */
TRANSFER_API int32_t Vostrel_ControlAllJob(const char* token, int32_t uid, int32_t kind, int32_t command);
/* 0 with all six fields (an unknown job: zeros, status 0); -1 when the store cannot say. */
TRANSFER_API int32_t Vostrel_GetTheUploadTaskProgress(const char* token, int32_t uid, int32_t job_id,
                                                      TAG_JOB_TRANS_PROGRESS* out);
/* 0 with job_id, speed, progress and status filled (the counts untouched); -1 no such job. The progress counts the
 * bytes of the files that ended, arrived or given up with a code, against those listed so far: 100 and status 3 say
 * the job ended, not that every file arrived (a file given up reaches the job-state and failed-list callbacks). */
TRANSFER_API int32_t Vostrel_GetTheDownloadTaskProgress(const char* token, int32_t uid, int32_t job_id,
                                                        TAG_JOB_TRANS_PROGRESS* out);
/* 0; *list is the engine's zeroed array of *job_count records: free it with Vostrel_FreeProgressList. */
TRANSFER_API int32_t Vostrel_GetAllUploadTaskProgress(const char* token, int32_t uid, uint64_t* total_speed,
                                                      uint32_t* total_progress, uint32_t* job_count,
                                                      TAG_JOB_TRANS_PROGRESS** list);
/* 0; *list as above, or null with *job_count 0 when the user has no download job. */
TRANSFER_API int32_t Vostrel_GetAllDownloadTaskProgress(const char* token, int32_t uid, uint64_t* total_speed,
                                                        uint32_t* total_progress, uint32_t* job_count,
                                                        TAG_JOB_TRANS_PROGRESS** list);
/* Frees an array from the two exports above; null is ignored. */
TRANSFER_API void Vostrel_FreeProgressList(void* list);
/* 0; called on engine threads (workers, block tasks), never the caller's; null switches it off. It reports each
 * job's end, (job, kind, 3), a download job's other state changes, (job, 2, status), and before the end every file
 * that did not arrive, with its cause: (job, 2, code) for a download file given up with that code, and once when one
 * begins to wait out a cause that can pass; (job, 1, 8 or 11) for an upload file given up after a 403 or 400. A job
 * whose files all arrive reports no code. */
TRANSFER_API int32_t Vostrel_SetJobStateChangedCallback(const char* token, int32_t uid, JobStateChangedCallback cb);
/* 0; called on engine threads with value 2 and one entry, which lives only during the call. An upload file is named
 * once when its result is recorded, arrived or not, and once more, right after on the same thread, when it was given
 * up (its entry: file type, local path, farm name). A download file is named at each failed attempt (up to five a
 * round; a file served with another size than listed once a round), also while it waits to be tried again, never
 * when it arrives (its entry: type 2, the farm path in both path fields). The call carries no code. An upload
 * file's row in the store has it (`error` of upload_files in storage.dat, 0 for a file that arrived); an upload
 * file named twice failed. A download file's row takes its code only after the call, once the file is given up (a
 * 404 or changed file's row is deleted instead); a waiting file's row holds its cause from the end of its first
 * round on; the job-state callback reports the code. */
TRANSFER_API int32_t Vostrel_SetTransFailedListCallback(const char* token, int32_t uid, TransFailedListCallback cb);
/* 0; the engine keeps the function and never calls it. */
TRANSFER_API int32_t Vostrel_SetFileTransferSucceedCallback(const char* token, int32_t uid,
                                                            FileTransferSucceedCallback cb);
/* 0; writes the four limits (bytes 0 to 15) only; -1 for a null record or without an engine. */
TRANSFER_API int32_t Vostrel_GetTransParas(TAG_TRANS_PARAS* out);
/* 0; counts clamped to 0..100 (max_download_files 0: no download worker runs and download jobs wait, which the log
 * says once); speeds in bytes per second for each file, 0 none; an empty prefix or one not starting with "http"
 * keeps the current one. */
TRANSFER_API int32_t Vostrel_SetTransParas(const TAG_TRANS_PARAS* paras);
/* 0 or the store's failure code; note the download prefix comes first. */
TRANSFER_API int32_t Vostrel_SetTransferServers(const char* token, int32_t uid, int32_t job_id,
                                                const char* download_prefix, const char* rest_prefix);
/* "1.3.42.2008", owned by the library for its whole life: never free it. */
TRANSFER_API const char* Vostrel_LibVersion(void);
/* Diagnostic: one read-only probe statement on the store, its result logged. */
TRANSFER_API void TestFuncs(void);

#ifdef __cplusplus
}
#endif

#endif /* TRANSFER_H */
