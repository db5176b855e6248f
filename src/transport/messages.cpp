/*
 * Builds the message texts, each function joining fixed wording with its arguments. Addresses,
 * schemes and other quoted input go through quotedForm, while a cause or reason is appended as it
 * stands except in transportFailure.
 */
#include "transport/messages.hpp"

#include "common/text.hpp"
#include "transport/address.hpp"

namespace vesk {

std::string unsupportedSchemeCause(std::string_view scheme) {
  return "unsupported scheme " + quotedForm(scheme) + " (want http or https)";
}

std::string badEscapeCause(std::string_view escape) {
  return "invalid percent escape " + quotedForm(escape);
}

std::string badPortCause(std::string_view colonPort) {
  return "invalid port " + quotedForm(colonPort) + " after host";
}

std::string optionRefusedCause(std::string_view option, std::string_view reason) {
  return "libcurl refused " + std::string(option) + ": " + std::string(reason);
}

std::string badRedirectCause(std::string_view location, std::string_view cause) {
  return "bad redirect target " + quotedForm(location) + ": " + std::string(cause);
}

std::string transportFailure(std::string_view method, std::string_view address,
                             std::string_view cause) {
  // The password is masked before quoting, so that maskedPassword gets the address itself and not
  // its quoted form. The cause may quote a server, hence harmlessText.
  return std::string(method) + " " + quotedForm(maskedPassword(address)) + ": " +
         harmlessText(cause);
}

std::string addressFailure(std::string_view address, std::string_view cause) {
  return "parse " + quotedForm(maskedPassword(address)) + ": " + std::string(cause);
}

}  // namespace vesk
