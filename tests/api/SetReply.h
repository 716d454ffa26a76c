#pragma once
// A set of a 32-bit option through a Link and its reply, for the sharing tests and their
// peer program: Ok when the reply carries exactly the value sent, Wrong when it carries
// another (someone else's reply), None when none came.

#include <cstdint>

#include "Link.h"

namespace setreply {

using namespace Vantorel::Quarkwire;

enum class Reply { Ok, Wrong, None };

inline Reply set(Link& link, uint8_t module, uint8_t command, uint8_t option, uint32_t value) {
  uei u{};
  u.module = module;
  u.command = command;
  u.option = static_cast<uint8_t>(option | 0x80);
  u.specifier = 0x20;
  u.type = ueiTypeInt;
  u.value.u32 = value;
  if (link.sendUEI(u) != aErrNone) return Reply::None;
  uei r{};
  if (link.receiveUEI(module, command, static_cast<uint8_t>(option | 0xC0), 0, &r) != aErrNone) return Reply::None;
  return !(r.specifier & 0x80) && r.type == ueiTypeInt && r.value.u32 == value ? Reply::Ok : Reply::Wrong;
}

}  // namespace setreply
