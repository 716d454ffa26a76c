/*
 * Wraps POSIX directory calls behind aErr results and joins paths with the first character of
 * aDIR_PATH_SEP. aDirectory_Ensure walks back from the end of the path to the deepest existing
 * ancestor, then creates each missing level going forward. Listing and tree deletion build each
 * entry's full path with aDirectory_JoinPath in a 2048-byte stack buffer. The bounded joiners
 * gather their arguments into an array and share one checker and one builder, while BuildPath
 * appends into a std::string with no limit.
 */
#include "aDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aDebug.h"

const char* aDIR_PATH_SEP = "/";

namespace {
constexpr size_t kEntryPathSize = 2048;
// Ten components in all: the first plus nine more; one more non-null argument makes
// aDirectory_BuildPath return aErrParam.
constexpr int kMaxComponents = 10;

char sSep() { return aDIR_PATH_SEP[0]; }

// Index of the last occurrence of needle in text[0, textLen), or -1. An empty needle matches
// at the start; a needle longer than the text matches nowhere.
long backwards_memcmp(const char* text, size_t textLen, const char* needle) {
  size_t n = strlen(needle);
  if (n == 0) return 0;
  if (n > textLen) return -1;
  // i starts at the last offset where the needle still fits and counts down to 0; testing before
  // decrementing keeps the unsigned index from wrapping. Example: textLen 5 and needle length 2
  // try i = 3, 2, 1, 0.
  for (size_t i = textLen - n + 1; i-- > 0;) {
    if (memcmp(text + i, needle, n) == 0) return static_cast<long>(i);
  }
  return -1;
}
}  // namespace

bool aDirectory_Exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

aErr aDirectory_Ensure(const char* path, uint16_t mode) {
  if (path == nullptr || path[0] == '\0') return aErrParam;
  if (aDirectory_Exists(path)) return aErrNone;

  // Find the longest existing directory prefix that ends at a separator, cutting the copy
  // at one separator at a time from the end.
  std::vector<char> copy(path, path + strlen(path) + 1);
  char* text = copy.data();
  const char sepText[2] = {sSep(), '\0'};
  size_t start = 0;
  size_t searchLen = strlen(text);
  // Example: for "a/b/c" where only "a" exists, the search finds the separator at 3, tests "a/b"
  // (missing), narrows to length 3, finds 1, tests "a" (exists) and sets start to 2.
  for (;;) {
    long cut = backwards_memcmp(text, searchLen, sepText);
    if (cut < 0) break;
    // The cut is undone before the next search, so the copy holds the whole path again whenever
    // the loop ends.
    text[cut] = '\0';
    bool exists = aDirectory_Exists(text);
    text[cut] = sSep();
    if (exists) {
      start = static_cast<size_t>(cut) + 1;
      break;
    }
    searchLen = static_cast<size_t>(cut);
  }

  // Create each missing level from there on; empty components (doubled separators) are
  // skipped.
  aErr err = aErrNone;
  for (size_t i = start; text[i] != '\0'; ++i) {
    if (text[i] != sSep()) continue;
    // i == 0 skips the leading separator of an absolute path, so "/" itself is never passed to
    // mkdir.
    if (i == 0 || text[i - 1] == sSep()) continue;
    text[i] = '\0';
    // An EEXIST from mkdir is not treated as a failure.
    if (!aDirectory_Exists(text) && mkdir(text, mode) != 0 && errno != EEXIST) err = aErrPermission;
    text[i] = sSep();
    if (err != aErrNone) return err;
  }
  // The loop only creates levels that end at a separator, so the last component is created here;
  // with a trailing separator the loop has already created it.
  if (!aDirectory_Exists(text) && mkdir(text, mode) != 0 && errno != EEXIST) return aErrPermission;
  return aErrNone;
}

aErr aDirectory_List(const char* path, aDirectoryListProc proc, void* ref) {
  if (path == nullptr || proc == nullptr) return aErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return aErrNotFound;
  char full[kEntryPathSize];
  struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    // readdir gives only the bare name, so the joined path is what stat needs.
    if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone) continue;
    struct stat st;
    if (stat(full, &st) != 0) continue;
    aDirectoryListData data;
    data.path = full;
    data.size = static_cast<uint32_t>(st.st_size);
    data.isDirectory = S_ISDIR(st.st_mode) ? 1u : 0u;
    // Ending early still returns aErrNone.
    if (!proc(&data, ref)) break;
  }
  closedir(dir);
  return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
  if (path == nullptr) return aErrParam;
  DIR* dir = opendir(path);
  if (dir == nullptr) return aErrNotFound;
  char full[kEntryPathSize];
  aErr err = aErrNone;
  struct dirent* entry;
  // err only ends the walk early; the returned value comes from the final rmdir, which fails while
  // any entry is left.
  while (err == aErrNone && (entry = readdir(dir)) != nullptr) {
    // Skipping "." and ".." keeps the recursion inside the tree.
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (aDirectory_JoinPath(full, sizeof full, path, entry->d_name) != aErrNone) {
      err = aErrUnknown;
      break;
    }
    // lstat: a link to a directory is removed as a link; its target is left alone.
    struct stat st;
    if (lstat(full, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      err = aDirectory_DeleteTree(full);
    } else if (unlink(full) != 0) {
      // Only the enable switch is checked here, not a category bit of the level mask.
      if (aQuarkwireDebuggingEnable) {
        fprintf(stderr, "aDirectory_DeleteTree: %s\n", strerror(errno));
        printf("---error unlink-ing file [%s]\n", full);
        fflush(stdout);
      }
      err = aErrUnknown;
    }
  }
  closedir(dir);
  return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_CWD(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  return getcwd(buffer, size) != nullptr ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  // readlink does not terminate its output, so one byte is kept back for the terminator written
  // below.
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  if (n < 0) {
    buffer[0] = '\0';
    return aErrRead;
  }
  buffer[n] = '\0';
  return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return aErrParam;
  buffer[0] = '\0';
  const char* home = nullptr;
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r stores the entry's strings in this scratch space, so pw_dir points into it and is
  // copied out before the vector is freed.
  std::vector<char> scratch(16384);
  if (getpwuid_r(getuid(), &pw, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    home = found->pw_dir;
  } else {
    home = getenv("HOME");
  }
  if (home == nullptr || home[0] == '\0') return aErrNotFound;
  size_t len = strlen(home);
  if (len >= size) return aErrOverrun;
  memcpy(buffer, home, len + 1);
  return aErrNone;
}

// Joins a list of components already collected by the callers below.
static aErr sBuildPath(char* dest, size_t size, const char* const* parts, int count) {
  size_t firstLen = strlen(parts[0]);
  // The first component must leave one byte free beyond its terminator: size 4 accepts up to 2
  // characters.
  if (size < 2 || firstLen >= size - 1) return aErrOverrun;
  memcpy(dest, parts[0], firstLen + 1);
  size_t len = firstLen;
  for (int i = 1; i < count; ++i) {
    const char* part = parts[i];
    // Free bytes beyond the current text and its terminator.
    size_t room = size - len - 1;
    // A separator is added only when room allows it, the text so far is not empty and neither side
    // has one: "a/" + "b" and "a" + "/b" both give "a/b".
    if (room > 1 && len > 0 && dest[len - 1] != sSep() && part[0] != sSep()) {
      dest[len++] = sSep();
      dest[len] = '\0';
      room--;
    }
    size_t partLen = strlen(part);
    // As with the first component, a part must leave one byte free beyond its terminator; on
    // failure dest keeps what was joined so far, including a separator just inserted.
    if (partLen >= room) return aErrOverrun;
    memcpy(dest + len, part, partLen + 1);
    len += partLen;
  }
  return aErrNone;
}

static aErr sCheckAndBuild(char* dest, size_t size, const char* const* parts, int count) {
  // sBuildPath reads parts[0] without checking it; the later parts cannot be null, since JoinPath
  // checks its second and BuildPath stops at the first null.
  if (dest == nullptr || parts[0] == nullptr) return aErrParam;
  for (int i = 0; i < count; ++i) {
    // A destination that is also a component would be cleared by the reset below before it is
    // read.
    if (parts[i] == dest) return aErrParam;
  }
  if (size > 0) dest[0] = '\0';
  return sBuildPath(dest, size, parts, count);
}

aErr aDirectory_BuildPath(char* dest, size_t size, const char* first, ...) {
  const char* parts[kMaxComponents];
  parts[0] = first;
  int count = 1;
  bool tooMany = false;
  if (first != nullptr) {
    va_list ap;
    va_start(ap, first);
    for (;;) {
      const char* part = va_arg(ap, const char*);
      if (part == nullptr) break;
      if (count == kMaxComponents) {
        tooMany = true;
        break;
      }
      parts[count++] = part;
    }
    va_end(ap);
  }
  if (tooMany) {
    if (dest != nullptr && size > 0) dest[0] = '\0';
    return aErrParam;
  }
  return sCheckAndBuild(dest, size, parts, count);
}

aErr aDirectory_JoinPath(char* dest, size_t size, const char* first, const char* second) {
  if (second == nullptr) return aErrParam;
  const char* parts[2] = {first, second};
  return sCheckAndBuild(dest, size, parts, 2);
}

std::string BuildPath(const char* first, ...) {
  std::string path = first != nullptr ? first : "";
  if (first == nullptr) return path;
  va_list ap;
  va_start(ap, first);
  for (const char* part = va_arg(ap, const char*); part != nullptr;
       part = va_arg(ap, const char*)) {
    // A separator goes before every further part even when a side already has one, unlike
    // aDirectory_BuildPath.
    path += aDIR_PATH_SEP;
    path += part;
  }
  va_end(ap);
  return path;
}
