// File streams: a file read byte by byte, or a file written (created or truncated).
#include "aFile.h"
#include "aStream.h"

namespace {

// One byte per get. The stream layer's put-back ring sits above this.
aErr sFileGet(uint8_t* byte, void* ref) {
  return aFile_Read(static_cast<aFile*>(ref), byte, 1, nullptr);
}

aErr sFileWrite(const uint8_t* data, size_t length, void* ref) {
  return aFile_Write(static_cast<aFile*>(ref), data, length, nullptr);
}

// A put is a one-byte write.
aErr sFilePut(uint8_t byte, void* ref) { return sFileWrite(&byte, 1, ref); }

aErr sFileDelete(void* ref) {
  aFile* file = static_cast<aFile*>(ref);
  // aFile_Close receives a local copy of the pointer.
  return aFile_Close(&file);
}

// An input stream gets only get and an output stream only put and write, so a read on an output
// stream returns aErrMode. A null path or stream pointer returns aErrResource.
aErr sCreate(const char* path, int mode, aStream** stream) {
  if (path == nullptr || stream == nullptr) {
    return aErrResource;
  }
  *stream = nullptr;
  aFile* file = aFile_Open(path, mode);
  if (file == nullptr) {
    return aErrResource;
  }
  *stream = mode == aFileModeRead
                ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
  if (*stream == nullptr) {
    // The opened file is closed when the handle cannot be allocated.
    aFile_Close(&file);
    return aErrResource;
  }
  return aErrNone;
}

}  // namespace

aErr aStream_CreateFileInput(const char* path, aStream** stream) {
  return sCreate(path, aFileModeRead, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream) {
  return sCreate(path, aFileModeWrite, stream);
}
