/*
 * status.cpp - failures as exit values with a one-line cause.
 *
 * SQLite reports a refusal by the system in two layers: its own code
 * (CANTOPEN, IOERR_*, READONLY_*) and the errno of the failing call
 * (sqlite3_system_errno).  The errno decides first where it is a
 * permission problem, since SQLite turns an EACCES on the -shm file or the
 * directory into CANTOPEN or IOERR, and where the file system is read-only
 * (EROFS is 74, not 77: nobody could write); its own code decides the rest.
 */
#include <errno.h>
#include <string.h>

#include <string>

#include "store_internal.h"

namespace vstore {

namespace {

std::string cause(std::string_view doing, const std::string &path, std::string_view why) {
    std::string m(doing);
    m += " ";
    m += path;
    m += ": ";
    m += why;
    return m;
}

bool permission_errno(int e) { return e == EACCES || e == EPERM; }
/* A read-only file system is no matter of permission: nobody may write. */
bool io_errno(int e) { return e == ENOSPC || e == EIO || e == EDQUOT || e == EROFS; }
/* What files.cpp's guard refuses to open: a symbolic link (ELOOP), a file
 * that is not a regular one (ENXIO), a hard link (EMLINK). */
bool refused_errno(int e) { return e == ELOOP || e == ENXIO || e == EMLINK; }

}  // namespace

Status errno_status(int e, std::string_view doing, const std::string &path, int otherwise) {
    int code = permission_errno(e) ? kExitNoPerm : io_errno(e) ? kExitIoErr : otherwise;
    return {code, cause(doing, path, strerror(e))};
}

Status sqlite_status(const Db &db, int rc, std::string_view doing, const std::string &path) {
    const int primary = rc & 0xFF;
    const int e = db.sys_errno();
    std::string why = db ? db.errmsg() : sqlite3_errstr(rc);
    if (e != 0 && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ||
                   primary == SQLITE_READONLY || primary == SQLITE_FULL)) {
        why += " (";
        why += strerror(e);
        why += ")";
    }
    int code;
    switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        code = kExitTempFail;
        why = "the store stayed locked for " + std::to_string(kBusyTimeoutMs / 1000) +
              " s; try again";
        break;
    case SQLITE_INTERRUPT:
        code = kExitTempFail;
        why = "stopped: it ran past the store's time limit (nothing was changed); try again";
        break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        code = e == EROFS ? kExitIoErr : kExitNoPerm;
        if (e == EROFS) why = "read-only file system";
        else if (primary == SQLITE_READONLY) why = "permission denied (the store is read-only to this user)";
        break;
    case SQLITE_CANTOPEN:
        code = permission_errno(e) ? kExitNoPerm
               : io_errno(e) || refused_errno(e) || rc == SQLITE_CANTOPEN_SYMLINK ? kExitIoErr
                                                                                   : kExitCantCreate;
        if (rc == SQLITE_CANTOPEN_SYMLINK) why = "it is a symbolic link; refused";
        break;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        code = kExitIoErr;
        why = "the database is damaged (" + why + "); the file is left as it is";
        break;
    default:
        code = permission_errno(e) && primary == SQLITE_IOERR ? kExitNoPerm : kExitIoErr;
    }
    return {code, cause(doing, path, why)};
}

}  // namespace vstore
