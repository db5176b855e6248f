/*
 * Composes failure sentences for uploads, opens, state queries and deletions as plain strings,
 * keeping no state. Words taken from an answer go through harmlessText here, piece by piece. A
 * consequence, an expected length and a finished failure are inserted as given, so callers must
 * pass fixed or already filtered text.
 */
#include "service/messages.hpp"

#include "common/text.hpp"

namespace vesk {

std::string refusalFailure(std::string_view statusText, std::string_view body) {
  return "server: " + harmlessText(statusText) + ": " + harmlessText(trimSpace(body));
}

std::string unexpectedAnswerFailure(std::string_view body) {
  return "unexpected server response: " + harmlessText(body);
}

namespace {

// "; CONSEQUENCE", or nothing for an empty one.
std::string then(std::string_view consequence) {
  return consequence.empty() ? std::string() : "; " + std::string(consequence);
}

}  // namespace

std::string unexpectedServiceAnswer(std::string_view what, std::string_view consequence) {
  return "unexpected answer from the service: " + harmlessText(what) + then(consequence);
}

std::string openAnswerCutShort(std::uint64_t received, std::string_view expected,
                               std::string_view cause) {
  return "the secret did not arrive whole (" + std::to_string(received) + " of " +
         std::string(expected) + " bytes: " + harmlessText(cause) +
         "); no view was counted, so try again";
}

std::string keyAnswerCutShort(std::string_view cause) {
  return "the key to the secret did not arrive whole (" + harmlessText(cause) + ")";
}

std::string openAnswerTooLarge(std::uint64_t limit) {
  // The shift turns bytes into whole MiB, rounding down: 3145728 reads as 3.
  return "the service sent more than " + std::to_string(limit >> 20) +
         " MiB, more than any secret can be; nothing was kept";
}

std::string serviceBusy(std::string_view retryAfter, std::string_view consequence) {
  // With a consequence the text runs "the service is busy; no view was counted, try again";
  // without one, "the service is busy; try again".
  std::string text = "the service is busy" + then(consequence) + (consequence.empty() ? "; " : ", ");
  text += "try again";
  if (!retryAfter.empty()) text += " in " + harmlessText(retryAfter) + " seconds";
  return text;
}

std::string storageUnavailable(std::string_view consequence) {
  return "the service cannot reach its storage right now" + then(consequence) +
         (consequence.empty() ? "; " : ", ") + "try again later";
}

std::string viewMayBeCounted(std::string_view failure) {
  // Appends without looking: releaseKey searches a refusal's text for the phrase first, so that it
  // is not said twice.
  return std::string(failure) + then(kViewMayBeCounted);
}

}  // namespace vesk
