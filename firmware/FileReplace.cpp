#include "FileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "Log.h"

namespace {

std::atomic<unsigned> sTempCounter{0};

// When this process started (to the second): a temporary file last written before then is
// a leftover of an earlier run, never one this process is writing.
const time_t sProcessStart = time(nullptr);

// Folders already cleared of leftovers by this process.
std::mutex sClearedMutex;  // guards sCleared
std::set<std::string> sCleared;

constexpr const char* kTempTag = ".tmp";

// The process id in a temporary name ".BASE.tmpPID.N"; 0 when the name is not one.
pid_t tempNamePid(const char* name) {
  size_t len = std::strlen(name);
  if (len == 0 || name[0] != '.') return 0;
  size_t end = len;
  size_t digits = 0;
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end, ++digits;
  if (digits == 0 || end == 0 || name[end - 1] != '.') return 0;
  size_t pidEnd = --end;
  digits = 0;
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end, ++digits;
  if (digits == 0 || digits > 9) return 0;
  const size_t tagLen = std::strlen(kTempTag);
  // "." + at least one character of the base name + ".tmp"
  if (end < 2 + tagLen || std::strncmp(name + end - tagLen, kTempTag, tagLen) != 0) return 0;
  return static_cast<pid_t>(std::strtol(std::string(name + end, pidEnd - end).c_str(), nullptr, 10));
}

// Removes the temporary files that killed writes of earlier runs left in `dir`: files with
// this module's temporary-name pattern, last written before this process started, whose
// writer is gone. Anything else in the folder is left alone.
void removeLeftovers(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(sClearedMutex);
    if (!sCleared.insert(dir).second) return;
  }
  const std::string folder = dir.empty() ? "." : dir;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = tempNamePid(e->d_name);
    if (pid <= 0) continue;
    // A live writer other than this process may still be using its file.
    if (pid != ::getpid() && !(::kill(pid, 0) != 0 && errno == ESRCH)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtime >= sProcessStart)
      continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0)
      Log::log(DEBUG_Updater, "UpdaterStore: removed leftover temporary file [%s/%s]\n", folder.c_str(),
               e->d_name);
  }
  ::closedir(d);
}

// Flushes the folder's entry list, so the rename survives a crash too.
void syncFolder(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

aErr ReplaceFileWhole(const std::string& path, const void* bytes, size_t length, int* sysError) {
  if (sysError) *sysError = 0;
  // Hidden name beside the destination, so a leftover never shows up in a store listing.
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  removeLeftovers(slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash));
  std::string tmp;
  int fd = -1;
  // A leftover of a crashed run may hold the name; a few fresh names get past it.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir + "." + base + kTempTag + std::to_string(getpid()) + "." +
          std::to_string(sTempCounter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    if (sysError) *sysError = errno;
    return aErrNotFound;
  }
  auto failIO = [&](int err) {
    if (sysError) *sysError = err;
    ::unlink(tmp.c_str());
    return static_cast<aErr>(aErrIO);
  };
  // The replacement keeps the permissions of the file it replaces (a private attribute file
  // stays private).
  struct stat old;
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    int err = errno;
    ::close(fd);
    return failIO(err);
  }
  const char* p = static_cast<const char*>(bytes);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return failIO(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return failIO(err);
  }
  if (::close(fd) != 0) return failIO(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failIO(errno);
  syncFolder(dir);
  return aErrNone;
}
