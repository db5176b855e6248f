// The key an open's answer travels under, and the ticket that fetches it.
//
// The first step of an open sends the sealed blob encrypted again under a
// key drawn for that one open (AES-256-CTR from a zero counter block: the
// key is used once), with a ticket. The key stays on the server until the
// client, holding every byte, asks for it with the ticket; only then is the
// view counted. The store never holds either as the client sees them: it
// finds the lease by a digest of the ticket and keeps the key masked under
// a second digest of it, so neither the database nor the ticket alone gives
// the key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/protocol.hpp"
#include "common/secret_buffer.hpp"
#include "server/store/store.hpp"

namespace vesk::server {

using protocol::kOpenKeyBytes;
using protocol::kTicketBytes;
// The ticket as it travels: unpadded base64url.
inline constexpr std::size_t kTicketTextLength = protocol::kTicketLength;

// A drawn key and ticket; wiped when it dies.
class OpenKey {
 public:
  // Draws both from the system's generator; nullopt when it fails.
  static std::optional<OpenKey> draw();

  OpenKey(const OpenKey&) = default;
  OpenKey& operator=(const OpenKey&) = default;
  ~OpenKey();

  // What the store keeps of this key and ticket; nullopt when the digest
  // fails.
  std::optional<LeaseTerms> terms() const;
  // Appends the ticket as the Vesk-Open-Ticket field carries it.
  void appendTicket(SecretBuffer& out) const;
  // Encrypts (or decrypts: it is the same) `bytes` in place, as the bytes
  // at `offset` of the answer. `offset` is a multiple of 16. False when
  // the cipher fails.
  bool apply(std::uint64_t offset, std::span<std::uint8_t> bytes) const;

  const std::array<std::uint8_t, kOpenKeyBytes>& key() const { return key_; }

 private:
  OpenKey() = default;
  std::array<std::uint8_t, kOpenKeyBytes> key_{};
  std::array<std::uint8_t, kTicketBytes> ticket_{};
};

// A ticket as a client sent it, read back: its digest for the store, and
// the mask that turns the store's masked key back into the key.
class PresentedTicket {
 public:
  // Reads the field's text; nullopt when it is not a ticket's shape.
  static std::optional<PresentedTicket> read(std::string_view text);

  PresentedTicket(const PresentedTicket&) = default;
  PresentedTicket& operator=(const PresentedTicket&) = default;
  ~PresentedTicket();

  // What the store finds the lease by; nullopt when the digest fails.
  std::optional<std::string> digest() const;
  // The key, from what the store kept; nullopt when that is not a masked
  // key or the digest fails.
  std::optional<std::array<std::uint8_t, kOpenKeyBytes>> unmask(std::string_view maskedKey) const;

 private:
  PresentedTicket() = default;
  std::array<std::uint8_t, kTicketBytes> ticket_{};
};

}  // namespace vesk::server
