// Runs under qwsim on its emulated USB bus: loads a pattern through the HID transport and
// writes what happened to a file ("init=N write=N fingerprint=HEX").
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "SDPLoader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sdp_hid_client OUTPUT SIZE [JUMP]\n");
    return 2;
  }
  SDPLoader loader;
  loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
  int init = loader.init();
  int write = -1;
  unsigned long id = 0;
  int fingerprint = -1;
  if (init == 0) {
    std::vector<unsigned char> image(std::strtoul(argv[2], nullptr, 0));
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 31 + 7);
    write = loader.writeLoader(image, 0x20000400);
    if (write == 0) fingerprint = loader.getFingerprint(id);
    if (write == 0 && argc > 3) loader.startLoader(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0)));
  }
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  std::fprintf(out, "init=%d write=%d fingerprint=%d id=%016lx\n", init, write, fingerprint, id);
  std::fclose(out);
  return 0;
}
