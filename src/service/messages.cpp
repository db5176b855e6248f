#include "service/messages.hpp"

#include "common/text.hpp"

namespace vesk {

std::string refusalFailure(std::string_view statusText, std::string_view body) {
  return "server: " + harmlessText(statusText) + ": " + harmlessText(trimSpace(body));
}

std::string unexpectedAnswerFailure(std::string_view body) {
  return "unexpected server response: " + harmlessText(body);
}

std::string unexpectedOpenAnswer(std::string_view what) {
  return "unexpected answer from the service: " + harmlessText(what) +
         "; the view may have been counted";
}

std::string openAnswerCutShort(std::uint64_t received, std::string_view expected,
                               std::string_view cause) {
  return "the secret did not arrive whole (" + std::to_string(received) + " of " +
         std::string(expected) + " bytes: " + harmlessText(cause) +
         "); the service gives the view back when it notices, so try again";
}

std::string openAnswerTooLarge(std::uint64_t limit) {
  return "the service sent more than " + std::to_string(limit >> 20) +
         " MiB, more than any secret can be; nothing was kept";
}

std::string serviceBusy(std::string_view retryAfter) {
  std::string text = "the service is busy; no view was counted, try again";
  if (!retryAfter.empty()) text += " in " + harmlessText(retryAfter) + " seconds";
  return text;
}

}  // namespace vesk
