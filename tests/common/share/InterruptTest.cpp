// The sharing library leaves signals to the application: after it has made its CZMQ
// sockets, an interrupt still has its default action (or the application's handler).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aBeaconInterface.h"
#include "aStream_ZeroMQClient.h"

namespace {

volatile sig_atomic_t gHits = 0;
void CountHit(int) { gHits = gHits + 1; }

// Runs body in a child, so the test runner's own signal state stays untouched; the wait
// status of the child.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

// Makes a client socket (CZMQ initialises itself there) and reads the beacon interface.
void UseTheLibrary() {
  aStream* stream = nullptr;
  if (aStream_CreateClient(htonl(INADDR_LOOPBACK), 9, &stream) == aErrNone)
    aStream_Destroy(&stream);
  (void)zBeaconInterface_get();
}

TEST(Interrupt, KeepsItsDefaultAction) {
  int status = InChild([] {
    UseTheLibrary();
    raise(SIGINT);
    return 0;  // reached only when something caught the interrupt
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child lived on after SIGINT, exit "
                                   << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(Interrupt, ReachesTheApplicationsHandlerOnce) {
  int status = InChild([] {
    struct sigaction action = {};
    action.sa_handler = CountHit;
    sigaction(SIGINT, &action, nullptr);
    UseTheLibrary();
    raise(SIGINT);
    UseTheLibrary();
    return gHits == 1 ? 0 : 20 + gHits;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2x: the handler ran x times";
}

}  // namespace
