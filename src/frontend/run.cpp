// The run sequence: nine stages in a fixed order, the first failure ending
// the run. Nothing leaves the machine before the upload stage.
#include <cstring>
#include <string_view>
#include <vector>

#include "frontend/frontend.hpp"
#include "frontend/lifetime.hpp"
#include "frontend/options.hpp"
#include "frontend/token.hpp"
#include "sealing/sealing.hpp"
#include "service/service.hpp"

namespace vesk {

namespace {

RunEnd toRunEnd(Failure failure) {
  const auto kind = failure.kind == FailureKind::randomSource ? RunEnd::Kind::randomSource
                                                              : RunEnd::Kind::failure;
  return RunEnd{kind, std::move(failure.message)};
}

// Overwrites the argument strings that hold a secret value, so that other
// users cannot read it from the process list while the run waits on input or
// on the network. The parsed copies are all the run needs.
void blankArguments(char** argv, const std::vector<ValuePlace>& places) {
  for (const ValuePlace& place : places) {
    // The parser knows where the value starts: after the "=" of an attached
    // value, or at the start of a separate argument, which may itself hold
    // a "=" ("-token -a=b") that must not shield the part before it.
    char* arg = argv[place.index];
    const std::size_t length = std::strlen(arg);
    if (place.offset < length) std::memset(arg + place.offset, 'x', length - place.offset);
  }
}

}  // namespace

std::expected<SecretBuffer, RunEnd> run(int argc, char** argv) {
  // 1. Declare: the default of url comes from the environment. The address,
  // as given or by default, may carry a password.
  const EnvLookup env = processEnvironment();
  const SecretBuffer urlDefault = defaultUrl(env);

  // 2. Parse.
  std::vector<std::string_view> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("vesk");
  auto parsed = parseCommandLine(args, urlDefault.text());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  blankArguments(argv, parsed->passphraseArgs);
  blankArguments(argv, parsed->tokenArgs);
  const Options& options = parsed->options;

  // 3. Lifetime, before anything is read, so a bad value never waits on stdin.
  auto lifetime = parseTTL(options.expire);
  if (!lifetime) return std::unexpected(toRunEnd(std::move(lifetime.error())));

  // 4. Bearer token; this stage never fails.
  const SecretBuffer token = bearerToken(options.token.text(), env);

  // 5. Input.
  auto payload = buildPayload(options.file);
  if (!payload) return std::unexpected(toRunEnd(std::move(payload.error())));

  // 6. Sealing.
  const RandomSource random = systemRandom();
  auto sealed = sealPayload(std::move(*payload), options.passphrase.text(), random);
  if (!sealed) return std::unexpected(toRunEnd(std::move(sealed.error())));

  // 7. Not-before, read after sealing so the delay is measured from now.
  auto delay = notBeforeDelay(options.at, systemClock());
  if (!delay) return std::unexpected(toRunEnd(std::move(delay.error())));

  // 8 and 9. Upload and response.
  UploadInput input{
      .sealedBlob = sealed->blob.bytes(),
      .limits = {.availableIn = *delay,
                 .burn = options.burn,
                 .expiresIn = wholeSeconds(*lifetime),
                 .maxViews = options.views},
      .url = options.url.text(),
      .token = token.text(),
      .fragment = sealed->fragment.text(),
  };
  auto link = uploadSecret(input);
  if (!link) return std::unexpected(toRunEnd(std::move(link.error())));
  return std::move(*link);
}

}  // namespace vesk
