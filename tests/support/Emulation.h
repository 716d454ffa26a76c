#pragma once
// Tests in a cross build run under an emulator (QW_TEST_EMULATOR, qemu user-mode). Every
// program of the target architecture that a test starts must run through it too: the kernel
// cannot run those by itself. Programs of the build machine (python3, sh, unshare) still run
// as they are. What the emulator cannot do is probed here, so that tests skip with the reason.

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace qwtest {

namespace detail {
// The ELF machine of a file, or 0 when it is not an ELF file.
inline unsigned ElfMachine(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  Elf64_Ehdr h{};
  ssize_t n = read(fd, &h, sizeof h);
  close(fd);
  if (n < static_cast<ssize_t>(sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return 0;
  return h.e_machine;
}
}  // namespace detail

// The emulator command (empty in a native build).
inline std::string Emulator() {
#ifdef QW_TEST_EMULATOR
  return QW_TEST_EMULATOR;
#else
  return "";
#endif
}

// True when `path` is a program built for the architecture this test was built for, and that
// architecture is emulated.
inline bool NeedsEmulator(const std::string& path) {
  if (Emulator().empty()) return false;
  // Under user-mode emulation /proc/self/exe is the emulated test program, not qemu.
  static const unsigned self = detail::ElfMachine("/proc/self/exe");
  return self != 0 && detail::ElfMachine(path.c_str()) == self;
}

// argv for starting `args[0]`, with the emulator in front when it needs one.
inline std::vector<std::string> TargetArgs(std::vector<std::string> args) {
  if (!args.empty() && NeedsEmulator(args[0])) args.insert(args.begin(), Emulator());
  return args;
}

// The start of a shell command line that runs the program at `path` ("'path'" or
// "'emulator' 'path'"), for tests that build command lines for sh.
inline std::string TargetShellWords(const std::string& path) {
  std::string words = "'" + path + "'";
  if (NeedsEmulator(path)) words = "'" + Emulator() + "' " + words;
  return words;
}

// Why multicast with a chosen interface cannot be tested here, or empty when it can: qemu's
// user-mode emulation (7.2) rejects IP_MULTICAST_IF instead of passing it to the kernel.
inline std::string MulticastInterfaceUnavailable() {
  if (Emulator().empty()) return "";
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "";
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
  const int err = errno;
  close(s);
  if (rc == 0 || err != ENOPROTOOPT) return "";
  return "the emulator (" + Emulator() + ") does not support IP_MULTICAST_IF";
}

}  // namespace qwtest
