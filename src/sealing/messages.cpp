#include "sealing/messages.hpp"

#include <string.h>

namespace vesk::messages {

std::string systemReason(int errorNumber) {
  // The plain English description, whatever locale the process runs in.
  const char* text = strerrordesc_np(errorNumber);
  std::string reason = text != nullptr ? text : "unknown error " + std::to_string(errorNumber);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace vesk::messages
