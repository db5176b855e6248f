#include "common/secret_bytes.hpp"

#include <cstdint>

namespace vesk {

void wipeString(std::string& text) {
  // Wipe the whole capacity: a shrunk string may still hold older bytes.
  text.resize(text.capacity());
  wipeBytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

}  // namespace vesk
