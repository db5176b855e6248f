// The upload request body: the compact JSON object with the limits and the
// sealed blob in standard base64. The blob can be hundreds of megabytes, so
// the body is never built whole: it is produced piece by piece, from any
// position, as the connection asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "service/service.hpp"
#include "transport/transport.hpp"

namespace vesk {

class UploadBody final : public HttpBody {
 public:
  // The body for `sealedBlob`, which must outlive this object.
  UploadBody(std::span<const std::uint8_t> sealedBlob, const UploadLimits& limits);

  // Length of the whole body in bytes, known before anything is produced.
  std::size_t size() const override;

  // Writes the body's bytes from `offset` on into `out`, as many as fit and
  // remain; returns how many were written (0 at or past the end).
  std::size_t read(std::size_t offset, std::span<char> out) const override;

 private:
  std::size_t readBase64(std::size_t position, std::span<char> out) const;

  std::string head_;  // up to and including the quote that opens the base64
  std::span<const std::uint8_t> blob_;
  std::string tail_;  // from the quote that closes the base64 to the "}"
};

}  // namespace vesk
