"""Python binding of the transfer engine.

`TransferControl` places the engine's data files in the work directory (unless another process's engine holds it),
loads the engine from this module's own folder (the plug-in folder, which also holds the template files "id.dat",
"storage.dat" and "trscfg.json") and turns the client's calls and asset records into calls of the engine's C
interface. Every call runs on the caller's thread; the engine is process-wide, so one object per application name
(an empty one: "KQTransfer") is all a client needs. An engine that this module started is stopped at interpreter
exit, so a client that ends without `clean_up_transfer` is safe.
"""
import atexit
import ctypes
import logging
import operator
import os
import shutil
import stat
import tempfile

try:
    import fcntl
except ImportError:  # Windows: the engine's lock is not tested there
    fcntl = None

MAX_PATH_LEN = 512
MAX_FILE_NAME_LEN = 512

MODULE_DIR = os.path.dirname(os.path.abspath(__file__))
LIBRARY_NAME = "transfer.dll" if os.name == "nt" else "libtransfer.so"
DATA_FILES = ("id.dat", "storage.dat", "trscfg.json")
LOCK_FILE = "transfer.lock"  # held by the engine that works in the folder
DEFAULT_APP_NAME = "KQTransfer"

# Host of the default prefixes; keep it equal to the engine build's TRANSFER_FARM_HOST.
FARM_HOST = "farm.vostrel.invalid"
DEFAULT_RESTAPI_PREFIX = "http://%s:5003/api" % FARM_HOST
DEFAULT_DLAPI_PREFIX = "http://%s:8081/dl" % FARM_HOST

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1
URL_SCHEMES = ("http://", "https://")


class TAG_TRANS_PARAS(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("max_upload_files", ctypes.c_uint32),
        ("max_download_files", ctypes.c_uint32),
        ("file_max_upload_speed", ctypes.c_uint32),
        ("file_max_download_speed", ctypes.c_uint32),
        ("hash_type", ctypes.c_uint8),
        ("restapi_prefix", ctypes.c_char * MAX_PATH_LEN),
        ("dlapi_prefix", ctypes.c_char * MAX_PATH_LEN),
    ]


class TAG_TRANS_UPLOAD_ENTRY(ctypes.Structure):
    _fields_ = [
        ("file_type", ctypes.c_int32),
        ("local_path", ctypes.c_char * MAX_PATH_LEN),
        ("remote_path", ctypes.c_char * MAX_PATH_LEN),
    ]


class TAG_TRANS_DOWNLOAD_ENTRY(ctypes.Structure):
    _fields_ = [
        ("remote_path", ctypes.c_char * MAX_PATH_LEN),
        ("file_size", ctypes.c_uint64),
        ("modify_time", ctypes.c_uint64),
        ("is_dir", ctypes.c_int32),
    ]


class TAG_DOWNLOAD_JOB_TRANS_PROGRESS(ctypes.Structure):
    _fields_ = [
        ("job_id", ctypes.c_int32),
        ("speed", ctypes.c_uint64),
        ("progress", ctypes.c_uint32),
        ("status", ctypes.c_int32),
    ]


class TAG_JOB_TRANS_PROGRESS(ctypes.Structure):
    _fields_ = [
        ("job_id", ctypes.c_int32),
        ("speed", ctypes.c_uint64),
        ("progress", ctypes.c_uint32),
        ("status", ctypes.c_int32),
        ("file_total_count", ctypes.c_int32),
        ("file_done_count", ctypes.c_int32),
    ]


class TAG_FILE_INFO(ctypes.Structure):
    _fields_ = [
        ("file_type", ctypes.c_int32),
        ("file_name", ctypes.c_char * MAX_FILE_NAME_LEN),
        ("path", ctypes.c_char * MAX_PATH_LEN),
        ("file_size", ctypes.c_uint64),
        ("create_time", ctypes.c_uint32),
    ]


class TAG_JOB_STATE_CHANGED_CALLBACK(ctypes.Structure):
    _fields_ = [
        ("job_id", ctypes.c_int32),
        ("type", ctypes.c_uint64),
        ("status", ctypes.c_int32),
    ]


class TAG_JOB_OPERATE_CMD(object):
    JOB_CONTROL_START_CMD = 1
    JOB_CONTROL_STOP_CMD = 2
    JOB_CONTROL_RESTART_CMD = 3
    JOB_CONTROL_DELETE_CMD = 4
    JOB_CONTROL_CHECK_CMD = 5


JobStateChangedCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32)

# The engine keeps one job-state callback per process, whatever binding object registered it: the function it
# may call must outlive every such object, and one that it replaced may still be running on an engine thread.
_registered_callbacks = []
# For each loaded engine (by library handle) that this module started, the object that started it: the engine is
# stopped at interpreter exit with that object's login (see `_stop_at_exit`).
_started_engines = {}


def work_directory(app_name):
    """The engine's work directory for `app_name`, by the same rule as the engine's."""
    base = os.environ.get("APPDATA", "")
    if not base and os.name != "nt":
        base = os.environ.get("XDG_DATA_HOME", "")
        if not base and os.environ.get("HOME"):
            base = os.path.join(os.environ["HOME"], ".local", "share")
    if not base:
        raise EnvironmentError("APPDATA is not set: no work directory for %r" % app_name)
    return os.path.join(base, app_name)


def _held_by_an_engine(folder):
    """Whether a running engine holds `folder`: its lock file holds the engine's process id while the engine holds
    the file's lock, and is emptied when the engine lets it go. The lock is tested without waiting, shared, and only
    when the file names a holder, so that an engine starting meanwhile is not kept off."""
    if fcntl is None:
        return False
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(os.path.join(folder, LOCK_FILE), flags)
    except OSError:
        return False  # no lock file, or something that is none: no engine holds the folder through it
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode) or not os.read(fd, 32).strip():
            return False
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            return True
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False
    finally:
        os.close(fd)


def _copy_missing_file(source, target):
    # Through a temporary file, so that an interrupted copy never leaves a partial job store for the engine.
    fd, temporary = tempfile.mkstemp(prefix=".copy-", dir=os.path.dirname(target))
    os.close(fd)
    try:
        shutil.copyfile(source, temporary)
        os.replace(temporary, target)
    except BaseException:
        os.remove(temporary)
        raise


def _c_text(value, what):
    """`value` as a NUL-terminated UTF-8 argument; an inner NUL would silently cut it short."""
    if not isinstance(value, str):
        raise TypeError("%s must be a text, not %s" % (what, type(value).__name__))
    data = value.encode("utf-8")
    if b"\0" in data:
        raise ValueError("%s holds a NUL character: %r" % (what, value))
    return data


def _text_field(value, what):
    """`value` as the bytes of a 512-byte text field: at most 511 bytes of UTF-8 and no NUL."""
    data = _c_text(value, what)
    if len(data) >= MAX_PATH_LEN:
        raise ValueError("%s is longer than %d bytes in UTF-8: %r" % (what, MAX_PATH_LEN - 1, value))
    return data


def _whole_number(value, what):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be a whole number, not %s" % (what, type(value).__name__))


def _int32(value, what):
    # ctypes would wrap a wider integer into another, valid-looking id.
    value = _whole_number(value, what)
    if not INT32_MIN <= value <= INT32_MAX:
        raise OverflowError("%s %d is outside the 32-bit range" % (what, value))
    return value


def _unsigned(value, bits, what):
    # ctypes would wrap -1 into 4294967295, or 2**32 + 5 into 5.
    value = _whole_number(value, what)
    if not 0 <= value < 2 ** bits:
        raise OverflowError("%s %d is outside 0 to %d" % (what, value, 2 ** bits - 1))
    return value


def _worker_count(value, what):
    # The engine reads a count as a signed 32-bit value and clamps it to 0..100, so -1 means 0 workers; only a
    # value that fits neither 32-bit reading (2**32 + 5 would wrap to 5) is refused.
    value = _whole_number(value, what)
    if not INT32_MIN <= value < 2 ** 32:
        raise OverflowError("%s %d is outside %d to %d" % (what, value, INT32_MIN, 2 ** 32 - 1))
    return value & 0xFFFFFFFF


def _prefix(value, what):
    # The engine would keep its current prefix without a word for one of another scheme; an empty one asks for
    # exactly that.
    data = _text_field(value, what)
    if value and not value.startswith(URL_SCHEMES):
        raise ValueError("%s must be empty (keep the current one) or start with http:// or https://: %r"
                         % (what, value))
    return data


def _download_folder(value):
    # An empty folder would put the farm's files at the file-system root, a relative one below whatever folder
    # the engine's process happens to be in.
    data = _c_text(value, "local_path")
    if not value or not os.path.isabs(value):
        raise ValueError("local_path must be an absolute folder, not %r" % (value,))
    return data


def _app_name(value):
    # The name is one folder below the work directory's base; "../x" or "a/b" would put it elsewhere.
    name = value or DEFAULT_APP_NAME
    _c_text(name, "app_name")
    if name in (".", "..") or "/" in name or "\\" in name:
        raise ValueError("app_name must be a single folder name, not %r" % (name,))
    return name


def _local_path(path):
    # Asset records keep the analysers' Windows paths; the engine takes native ones.
    return path if os.sep == "\\" else path.replace("\\", "/")


def _stop_at_exit():
    # Runs while the interpreter can still run Python: an engine thread that called into it during the
    # interpreter's own teardown would crash the process. The callback goes first, then the engine stops and
    # waits for its threads, so nothing calls into the interpreter afterwards.
    for control in _started_engines.values():
        control.lib.Vostrel_SetJobStateChangedCallback(control.token, control.user_id, JobStateChangedCallback())
        control.lib.Vostrel_CleanupTransfer()


def _load_library(folder):
    library = ctypes.CDLL(os.path.join(folder, LIBRARY_NAME))
    token_uid = [ctypes.c_char_p, ctypes.c_int32]
    progress_p = ctypes.POINTER(TAG_JOB_TRANS_PROGRESS)
    signatures = {
        "Vostrel_InitTransfer": (ctypes.c_int32, [ctypes.c_char_p]),
        "Vostrel_CleanupTransfer": (None, []),
        "Vostrel_UserLogin": (ctypes.c_int32, token_uid),
        "Vostrel_Upload": (ctypes.c_int32, token_uid + [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                                                         ctypes.POINTER(TAG_TRANS_UPLOAD_ENTRY)]),
        "Vostrel_Download": (ctypes.c_int32, token_uid + [ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p]),
        "Vostrel_RefreshTheJob": (ctypes.c_int32, token_uid + [ctypes.c_int32]),
        "Vostrel_ControlTheJob": (ctypes.c_int32, token_uid + [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]),
        "Vostrel_ControlAllJob": (ctypes.c_int32, token_uid + [ctypes.c_int32, ctypes.c_int32]),
        "Vostrel_GetTheUploadTaskProgress": (ctypes.c_int32, token_uid + [ctypes.c_int32, progress_p]),
        "Vostrel_GetTheDownloadTaskProgress": (ctypes.c_int32, token_uid + [ctypes.c_int32, progress_p]),
        "Vostrel_GetAllUploadTaskProgress": (ctypes.c_int32, token_uid + [
            ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint32),
            ctypes.POINTER(progress_p)]),
        "Vostrel_GetAllDownloadTaskProgress": (ctypes.c_int32, token_uid + [
            ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint32),
            ctypes.POINTER(progress_p)]),
        "Vostrel_FreeProgressList": (None, [ctypes.c_void_p]),
        "Vostrel_SetJobStateChangedCallback": (ctypes.c_int32, token_uid + [JobStateChangedCallback]),
        "Vostrel_GetTransParas": (ctypes.c_int32, [ctypes.POINTER(TAG_TRANS_PARAS)]),
        "Vostrel_SetTransParas": (ctypes.c_int32, [ctypes.POINTER(TAG_TRANS_PARAS)]),
        "Vostrel_LibVersion": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


class TransferControl(object):
    KEY_JOB_ID = "job_id"
    KEY_SPEED = "speed"
    KEY_PROGRESS = "progress"
    KEY_STATUS = "status"
    KEY_FILE_TOTAL_COUNT = "file_total_count"
    KEY_FILE_DONE_COUNT = "file_done_count"

    JOB_CTRL_ERRNO_SUCCESS = 0
    JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST = -1
    JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE = -2
    JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT = -3
    JOB_CTRL_ERRNO_CMD_DB_ERROR = -4
    JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST = -5

    JOB_STATUS_INVALID = 0
    JOB_STATUS_TRANSFERING = 1
    JOB_STATUS_DOWNLOADING = 1
    JOB_STATUS_STOPED = 2
    JOB_STATUS_DONE = 3
    JOB_STATUS_SUPER_SPEED = 7

    ERROR_NETWORK_ERROR = 4
    ERROR_PERMISSION_DENIED = 5
    ERROR_NOT_ENOUGH_SPACE = 6
    ERROR_HTTP_403 = 8
    ERROR_HTTP_404 = 9
    ERROR_NO_SUCH_FILE = 10
    ERROR_BAD_REQUEST = 11
    ERROR_SERVER_INTERNAL_ERROR = 12
    ERROR_OPEN_LOCAL_FILE_FAILED = 13
    ERROR_WRITE_LOCAL_FILE_FAILED = 14
    ERROR_RENAME_FILE_FAILED = 15
    ERROR_NO_SUCH_JOB = 16
    ERROR_ABORTED_BY_CALLBACK = 17
    ERROR_INVALID_PARAMETERS = 18
    ERROR_FILE_CHANGED = 19

    JOB_STATUS_NETWORK_ERROR = ERROR_NETWORK_ERROR
    JOB_STATUS_NO_PERMISSION = ERROR_PERMISSION_DENIED

    JOB_STATUS_PREFIX = "JOB_STATUS_"

    CONTROL_TYPE_UPLOAD = 1
    CONTROL_TYPE_DOWNLOAD = 2
    CONTROL_JOB_ID_EMPTY = -1

    CONTROL_CMD_JOB_CONTROL_START_CMD = 1
    CONTROL_CMD_JOB_CONTROL_STOP_CMD = 2
    CONTROL_CMD_JOB_CONTROL_RESTART_CMD = 3
    CONTROL_CMD_JOB_CONTROL_DELETE_CMD = 4
    CONTROL_CMD_JOB_CONTROL_CHECK_CMD = 5
    CONTROL_CMD_JOB_CONTROL_DELETE_ALL_DONE_JOB_CMD = 90

    # Result of a command that the engine does not take; the engine is not called for it.
    CONTROL_CMD_UNSUPPORTED = -6

    JOB_CONTROL_RETURN_DICT = {
        0: "JOB_CTRL_ERRNO_SUCCESS",
        -1: "JOB_CTRL_ERRNO_JOB_IS_NOT_EXIST",
        -2: "JOB_CTRL_ERRNO_JOB_IS_ALREADY_DONE",
        -3: "JOB_CTRL_ERRNO_CMD_DO_NOT_SUPPORT",
        -4: "JOB_CTRL_ERRNO_CMD_DB_ERROR",
        -5: "JOB_CTRL_ERRNO_JOB_IS_ALREADY_EXIST",
        1: JOB_STATUS_PREFIX + "TRANSFERING",
        2: JOB_STATUS_PREFIX + "STOPED",
        3: JOB_STATUS_PREFIX + "DONE",
        7: JOB_STATUS_PREFIX + "SUPER_SPEED",
        4: "ERROR_NETWORK_ERROR",
        5: "ERROR_PERMISSION_DENIED",
        6: "ERROR_NOT_ENOUGH_SPACE",
        8: "ERROR_HTTP_403",
        9: "ERROR_HTTP_404",
        10: "ERROR_NO_SUCH_FILE",
        11: "ERROR_BAD_REQUEST",
        12: "ERROR_SERVER_INTERNAL_ERROR",
        13: "ERROR_OPEN_LOCAL_FILE_FAILED",
        14: "ERROR_WRITE_LOCAL_FILE_FAILED",
        15: "ERROR_RENAME_FILE_FAILED",
        16: "ERROR_NO_SUCH_JOB ",
        17: "ERROR_ABORTED_BY_CALLBACK",
        18: "ERROR_INVALID_PARAMETERS",
        19: "ERROR_FILE_CHANGED",
    }

    def __init__(self, app_name="", user_id=-1, token=""):
        self.app_name = _app_name(app_name)
        self.app_name_utf8 = _c_text(self.app_name, "app_name")
        self._place_data_files()
        self._add_module_dir_to_path()
        self.lib = _load_library(MODULE_DIR)
        self.reload_user_id_and_token(user_id, token)

    def _place_data_files(self):
        folder = work_directory(self.app_name)
        # The folder of another process's engine is that engine's: nothing is added to it (its own start made what
        # it needs), and this process's engine will be told the folder is busy.
        if _held_by_an_engine(folder):
            return
        missing = [name for name in DATA_FILES if not os.path.exists(os.path.join(folder, name))]
        # All checked before the first copy: a plug-in folder without its templates (the sources' binding/, say)
        # must not leave a half-filled work directory behind.
        absent = [name for name in missing if not os.path.isfile(os.path.join(MODULE_DIR, name))]
        if absent:
            raise FileNotFoundError("the plug-in folder %s lacks %s: use the installed folder (cmake --install)"
                                    % (MODULE_DIR, ", ".join(absent)))
        if missing:
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                # Named here: the copy below would name only its temporary file.
                raise OSError(error.errno, "cannot make the work directory (%s)" % error.strerror, folder)
        for name in missing:
            _copy_missing_file(os.path.join(MODULE_DIR, name), os.path.join(folder, name))

    @staticmethod
    def _add_module_dir_to_path():
        # The engine's own libraries (libcurl, SQLite) lie beside it; Windows finds them through PATH.
        path = os.environ.get("PATH", "")
        entries = [os.path.normcase(os.path.normpath(entry)) for entry in path.split(os.pathsep) if entry]
        if os.path.normcase(MODULE_DIR) not in entries:
            os.environ["PATH"] = MODULE_DIR + os.pathsep + path if path else MODULE_DIR

    def reload_user_id_and_token(self, user_id, token):
        # Both are checked before either is kept: a refused pair leaves the previous login whole.
        user_id = ctypes.c_int32(_int32(user_id, "user id"))
        self.token = _c_text(token, "token")
        self.user_id = user_id

    def init_transfer(self):
        """The engine's result, unchanged: 0 once it runs; after `clean_up_transfer` it does not start again (-1);
        -20202 (file busy) while another process's engine holds the work folder, which the engine names with that
        process on standard error and in the folder's transfer.log."""
        result = self.lib.Vostrel_InitTransfer(self.app_name_utf8)
        if result == 0 and self.lib._handle not in _started_engines:
            if not _started_engines:
                atexit.register(_stop_at_exit)
            _started_engines[self.lib._handle] = self
        return result

    def clean_up_transfer(self):
        self.lib.Vostrel_CleanupTransfer()

    def user_login(self):
        # A user id of 0 or less logs the user out: the engine stops new work until a positive id logs in.
        return self.lib.Vostrel_UserLogin(self.token, self.user_id)

    def set_trans_paras(self, max_upload_files=20, max_download_files=20, file_max_upload_speed=0,
                        file_max_download_speed=0, hash_type=4, restapi=DEFAULT_RESTAPI_PREFIX,
                        dlapi_prefix=DEFAULT_DLAPI_PREFIX):
        paras = TAG_TRANS_PARAS()
        paras.max_upload_files = _worker_count(max_upload_files, "max_upload_files")
        paras.max_download_files = _worker_count(max_download_files, "max_download_files")
        paras.file_max_upload_speed = _unsigned(file_max_upload_speed, 32, "file_max_upload_speed")
        paras.file_max_download_speed = _unsigned(file_max_download_speed, 32, "file_max_download_speed")
        paras.hash_type = _unsigned(hash_type, 8, "hash_type")
        paras.restapi_prefix = _prefix(restapi, "restapi")
        paras.dlapi_prefix = _prefix(dlapi_prefix, "dlapi_prefix")
        return self.lib.Vostrel_SetTransParas(ctypes.byref(paras))

    def get_trans_paras(self):
        """The four limits as a mapping; the engine's -1, as from every other call, when no engine runs in this
        process (before `init_transfer`, after `clean_up_transfer`, in a child that the process forked)."""
        paras = TAG_TRANS_PARAS()
        result = self.lib.Vostrel_GetTransParas(ctypes.byref(paras))
        if result != 0:
            return result
        return {
            "max_upload_files": paras.max_upload_files,
            "max_download_files": paras.max_download_files,
            "file_max_upload_speed": paras.file_max_upload_speed,
            "file_max_download_speed": paras.file_max_download_speed,
        }

    def refresh_job(self, job_id):
        return self.lib.Vostrel_RefreshTheJob(self.token, self.user_id, _int32(job_id, "job id"))

    def get_version(self):
        return self.lib.Vostrel_LibVersion().decode("utf-8")

    def download(self, job_id, job_type, local_path):
        return self.lib.Vostrel_Download(self.token, self.user_id, _int32(job_id, "job id"),
                                         _int32(job_type, "job kind"), _download_folder(local_path))

    def _progress_mapping(self, record):
        return {
            self.KEY_JOB_ID: record.job_id,
            self.KEY_SPEED: record.speed,
            self.KEY_PROGRESS: record.progress,
            self.KEY_STATUS: record.status,
            self.KEY_FILE_TOTAL_COUNT: record.file_total_count,
            self.KEY_FILE_DONE_COUNT: record.file_done_count,
        }

    def _job_progress(self, export, job_id):
        # A zeroed record: what the engine leaves unset (a download's file counts, an unknown job) reads as 0.
        record = TAG_JOB_TRANS_PROGRESS()
        export(self.token, self.user_id, _int32(job_id, "job id"), ctypes.byref(record))
        return self._progress_mapping(record)

    def get_download_task_progress(self, job_id):
        return self._job_progress(self.lib.Vostrel_GetTheDownloadTaskProgress, job_id)

    def get_upload_task_progress(self, job_id):
        return self._job_progress(self.lib.Vostrel_GetTheUploadTaskProgress, job_id)

    def _all_progress(self, export):
        """(total speed, total progress, list of progress mappings); also printed, as the client's log expects."""
        total_speed = ctypes.c_uint64(0)
        total_progress = ctypes.c_uint32(0)
        count = ctypes.c_uint32(0)
        array = ctypes.POINTER(TAG_JOB_TRANS_PROGRESS)()
        export(self.token, self.user_id, ctypes.byref(total_speed), ctypes.byref(total_progress),
               ctypes.byref(count), ctypes.byref(array))
        try:
            # A null list holds no records, whatever the count says.
            jobs = [self._progress_mapping(array[i]) for i in range(count.value)] if array else []
        finally:
            self.lib.Vostrel_FreeProgressList(ctypes.cast(array, ctypes.c_void_p))
        print("total speed: %d, total progress: %d, job count: %d" % (total_speed.value, total_progress.value,
                                                                      count.value))
        for job in jobs:
            print(job)
        return total_speed.value, total_progress.value, jobs

    def get_all_download_task_progress(self):
        return self._all_progress(self.lib.Vostrel_GetAllDownloadTaskProgress)

    def get_all_upload_task_progress(self):
        return self._all_progress(self.lib.Vostrel_GetAllUploadTaskProgress)

    def upload(self, job_id, asset_list):
        job_id = _int32(job_id, "job id")
        entries = (TAG_TRANS_UPLOAD_ENTRY * len(asset_list))()
        for entry, asset in zip(entries, asset_list):
            entry.file_type = _int32(asset["FileType"], "file type")
            entry.local_path = _text_field(_local_path(asset["FullPath"]), "local path")
            entry.remote_path = _text_field(asset["RemoteName"], "remote name")
        result = 0
        for _ in range(2):
            # A failed add stores nothing, so it is tried once more.
            result = self.lib.Vostrel_Upload(self.token, self.user_id, job_id, 2, len(asset_list), entries)
            if result == 0:
                break
        return result

    def control_the_job(self, job_id, cmd, control_type=CONTROL_TYPE_UPLOAD):
        if cmd not in range(1, 6):
            return self.CONTROL_CMD_UNSUPPORTED
        return self.lib.Vostrel_ControlTheJob(self.token, self.user_id, _int32(job_id, "job id"),
                                              _int32(control_type, "job kind"), cmd)

    def control_all_job(self, cmd, control_type=CONTROL_TYPE_UPLOAD):
        if cmd not in range(1, 6):
            return self.CONTROL_CMD_UNSUPPORTED
        return self.lib.Vostrel_ControlAllJob(self.token, self.user_id, _int32(control_type, "job kind"), cmd)

    def set_job_state_changed_callback(self, callback=None):
        """Registers a callback that keeps the last reported job state in the returned record.

        The engine calls it on its own threads; each field is one machine word, so a reader sees whole values.
        `callback`, when given, is called with every report `(job_id, kind, status)` after the record took it, on
        the engine's thread (so it must return promptly); an exception it raises is logged and goes no further. The
        record keeps only the last report; the reports tell a client each job's end, `(job_id, kind, 3)`, and before
        it every file that did not arrive, with its cause: `(job_id, 2, code)` for a download file given up with that
        code and once for one that begins to wait out its cause, `(job_id, 1, 8 or 11)` for an upload file given up
        after a 403 or 400. States are 1 to 3, codes 4 and up; a job whose files all arrive reports no code.
        """
        state = TAG_JOB_STATE_CHANGED_CALLBACK()

        def on_job_state_changed(job_id, kind, status):
            state.job_id = job_id
            state.type = kind
            state.status = status
            if callback is not None:
                try:
                    callback(job_id, kind, status)
                except Exception:  # an exception must not cross into the engine
                    logging.getLogger(__name__).exception("job-state callback failed on (%d, %d, %d)", job_id,
                                                          kind, status)

        function = JobStateChangedCallback(on_job_state_changed)
        _registered_callbacks.append(function)
        self.lib.Vostrel_SetJobStateChangedCallback(self.token, self.user_id, function)
        return state


def _self_test():
    # The test login comes from the environment: no account is built into the module.
    user_id = int(os.environ.get("TRANSFER_SELFTEST_UID", "0"))
    token = os.environ.get("TRANSFER_SELFTEST_TOKEN", "")
    control = TransferControl(user_id=user_id, token=token)
    print("version: %s" % control.get_version())
    print("init_transfer: %d" % control.init_transfer())
    result = control.user_login()
    if user_id > 0:
        print("user_login: %d" % result)
    else:
        print("user_login: %d (user id %d logs out: set TRANSFER_SELFTEST_UID to log in)" % (result, user_id))


if __name__ == "__main__":
    _self_test()
