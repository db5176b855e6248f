#include "service/answer.hpp"
#include "service/messages.hpp"
#include "service/request.hpp"
#include "service/service.hpp"
#include "transport/transport.hpp"

namespace vesk {

Result<SecretBuffer> uploadSecret(const UploadInput& input) {
  const std::string_view base = baseAddress(input.url);
  // It carries the base address's user info, password included.
  const SecretBuffer upload = uploadAddress(base);
  if (auto fault = syntaxFault(upload.text())) return fail(addressFailure(upload.text(), *fault));

  // The body is produced while it is sent, so the sealed blob is never
  // copied into a base64 text of its own.
  const UploadBody body(input.sealedBlob, input.limits);
  auto answer = sendRequest({.method = HttpMethod::post,
                             .address = upload.text(),
                             .contentType = "application/json",
                             .bearerToken = input.token,
                             .fields = {},
                             .body = &body,
                             .answerLimit = kUploadAnswerLimit,
                             .sink = nullptr});
  if (!answer) return std::unexpected(std::move(answer.error()));

  // An answer cut short is examined as far as it arrived.
  if (answer->code() != 201) return fail(refusalFailure(answer->statusText, answer->body));
  const std::optional<std::string> id = decodeUploadAnswer(answer->body);
  // An id with a control character cannot stand in a link printed on a
  // terminal, so it counts as no usable id.
  if (!id || id->empty() || !isPrintableId(*id)) {
    return fail(unexpectedAnswerFailure(answer->body));
  }
  return shareLink(base, *id, input.fragment);
}

}  // namespace vesk
