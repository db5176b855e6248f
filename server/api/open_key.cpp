/*
 * Draws the key and ticket of one open, derives from the ticket what the store keeps, and encrypts
 * the answer's bytes in place. The first request goes through OpenKey: draw, then terms for the
 * store and apply for each piece. The later one goes through PresentedTicket: read, then digest to
 * find the lease and unmask to recover the key. The two classes share no state; they agree because
 * both hash the same ticket bytes under the same labels.
 */
#include "server/api/open_key.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "common/secret_buffer.hpp"
#include "common/system.hpp"
#include "common/text.hpp"

namespace vesk::server {
namespace {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of a label and the ticket: one label finds the lease, another
// masks the key, so neither digest tells anything of the other.
std::optional<Digest> labelled(std::string_view label, std::span<const std::uint8_t, kTicketBytes> ticket) {
  Digest out{};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int length = 0;
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), label.data(), label.size()) != 1 ||
      EVP_DigestUpdate(context.get(), ticket.data(), ticket.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::nullopt;
  }
  return out;
}

// The labels must differ, or the stored digest would itself be the mask. Changing either one
// leaves leases already stored unfindable or their keys wrongly unmasked.
constexpr std::string_view kDigestLabel = "vesk open ticket: digest";
constexpr std::string_view kMaskLabel = "vesk open ticket: key mask";

// The mask is XORed with the key byte for byte, so one digest must cover the key exactly.
static_assert(kOpenKeyBytes == std::tuple_size_v<Digest>);

}  // namespace

std::optional<OpenKey> OpenKey::draw() {
  OpenKey drawn;
  if (!fillRandom(drawn.key_) || !fillRandom(drawn.ticket_)) return std::nullopt;
  return drawn;
}

OpenKey::~OpenKey() {
  wipeBytes(key_);
  wipeBytes(ticket_);
}

std::optional<LeaseTerms> OpenKey::terms() const {
  const auto digest = labelled(kDigestLabel, ticket_);
  auto mask = labelled(kMaskLabel, ticket_);
  if (!digest || !mask) return std::nullopt;
  LeaseTerms terms;
  terms.ticketDigest.assign(asText(*digest));
  // The mask turns into the masked key in place, so it is copied into the terms before the wipe.
  for (std::size_t i = 0; i < mask->size(); ++i) (*mask)[i] ^= key_[i];
  terms.maskedKey.assign(asText(*mask));
  wipeBytes(*mask);
  return terms;
}

void OpenKey::appendTicket(SecretBuffer& out) const { appendBase64Url(ticket_, out); }

bool OpenKey::apply(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
  // A counter block can only name a whole block: offset 20 would start 4 bytes into block 1, so it
  // is refused with the bytes untouched.
  if (offset % 16 != 0) return false;
  // The counter block: the block number of `offset`, big-endian.
  std::array<std::uint8_t, 16> counter{};
  // Offset 65552 is block 4097, 0x1001: counter[15] becomes 0x01 and counter[14] 0x10. Starting
  // from the offset lets each piece be encrypted alone, with a fresh context.
  std::uint64_t block = offset / 16;
  for (std::size_t i = 0; i < 8; ++i) {
    counter[15 - i] = static_cast<std::uint8_t>(block & 0xFF);
    block >>= 8;
  }
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                               &EVP_CIPHER_CTX_free);
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key_.data(), counter.data()) != 1) {
    return false;
  }
  // One call at most INT_MAX bytes; answers are written in pieces far
  // smaller than that.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int part = static_cast<int>(std::min<std::size_t>(bytes.size() - done, std::size_t{1} << 30));
    int written = 0;
    if (EVP_EncryptUpdate(context.get(), bytes.data() + done, &written, bytes.data() + done, part) != 1 ||
        written != part) {
      // Earlier parts are already changed in place, so after false the buffer is unusable.
      return false;
    }
    done += static_cast<std::size_t>(part);
  }
  return true;
}

std::optional<PresentedTicket> PresentedTicket::read(std::string_view text) {
  if (text.size() != kTicketTextLength) return std::nullopt;
  const auto decoded = decodeSecretBase64Url(text);
  if (!decoded || decoded->size() != kTicketBytes) return std::nullopt;
  PresentedTicket ticket;
  std::ranges::copy(decoded->bytes(), ticket.ticket_.begin());
  return ticket;
}

PresentedTicket::~PresentedTicket() { wipeBytes(ticket_); }

std::optional<std::string> PresentedTicket::digest() const {
  const auto digest = labelled(kDigestLabel, ticket_);
  if (!digest) return std::nullopt;
  return std::string(asText(*digest));
}

std::optional<std::array<std::uint8_t, kOpenKeyBytes>> PresentedTicket::unmask(std::string_view maskedKey) const {
  if (maskedKey.size() != kOpenKeyBytes) return std::nullopt;
  auto mask = labelled(kMaskLabel, ticket_);
  if (!mask) return std::nullopt;
  std::array<std::uint8_t, kOpenKeyBytes> key = *mask;
  wipeBytes(*mask);
  // XOR undoes itself: key byte 0x0F under mask byte 0x5A is stored as 0x55, and 0x55 with 0x5A
  // gives 0x0F. Another ticket's masked key would yield wrong bytes, not nullopt.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] ^= static_cast<std::uint8_t>(maskedKey[i]);
  return key;
}

}  // namespace vesk::server
