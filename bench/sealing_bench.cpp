// Speed of the sealing steps: the passphrase derivation against the least
// it can cost, AES-GCM, base64, and writing the payload text.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "sealing/escaping.hpp"
#include "sealing/gcm.hpp"
#include "sealing/sealing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: two SHA-256 compressions per iteration, 1,200,000 for the
// 600000 iterations, each on the state the one before left.
double floorSeconds() {
  constexpr int kCompressions = 2 * static_cast<int>(vesk::kPassphraseIterations);
  unsigned char block[64] = {1, 2, 3};
  const auto start = Clock::now();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The low-level call is deprecated but is the very operation measured.
  SHA256_CTX context;
  SHA256_Init(&context);
  for (int i = 0; i < kCompressions; ++i) SHA256_Transform(&context, block);
#pragma GCC diagnostic pop
  benchmark::DoNotOptimize(context);
  return secondsSince(start);
}

void Pbkdf2AgainstFloor(benchmark::State& state) {
  const std::string passphrase = "correct horse battery staple";
  const std::vector<std::uint8_t> salt(vesk::kSaltSize, 7);
  double floorTotal = 0;
  double deriveTotal = 0;
  for (auto _ : state) {
    floorTotal += floorSeconds();
    const auto start = Clock::now();
    auto key = vesk::pbkdf2Sha256(vesk::asBytes(passphrase), salt, vesk::kPassphraseIterations,
                                  vesk::kKeySize);
    deriveTotal += secondsSince(start);
    benchmark::DoNotOptimize(key);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorTotal / runs * 1e3;
  state.counters["pbkdf2_ms"] = deriveTotal / runs * 1e3;
  state.counters["ratio"] = deriveTotal / floorTotal;
}
BENCHMARK(Pbkdf2AgainstFloor)->Unit(benchmark::kMillisecond)->Iterations(10);

void GcmSeal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> key(vesk::kKeySize, 1);
  const std::vector<std::uint8_t> plaintext(size, 'x');
  const vesk::RandomSource random = vesk::systemRandom();
  for (auto _ : state) {
    auto blob = vesk::gcmSeal(key, plaintext, random);
    benchmark::DoNotOptimize(blob);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(GcmSeal)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// The payload's own sealing: in place, with no buffer to allocate.
void GcmSealInPlace(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> key(vesk::kKeySize, 1);
  std::vector<std::uint8_t> buffer(vesk::kNonceSize + size + vesk::kTagSize, 'x');
  const vesk::RandomSource random = vesk::systemRandom();
  for (auto _ : state) {
    auto sealed = vesk::gcm::sealInPlace(key, buffer, random);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(GcmSealInPlace)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void Base64(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bytes(size, 0xA5);
  std::string out(vesk::base64Length(size) + 1, '\0');
  for (auto _ : state) {
    vesk::encodeBase64To(bytes, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Base64)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// A text as a person might share it: mostly ASCII, with line breaks,
// quotation marks, an HTML character and a few non-ASCII letters, escaped
// into a buffer of its own.
void PayloadText(benchmark::State& state) {
  const std::string line = "user=\"admin\" password=s3cr\xc3\xa9t <token> & more\tend\n";
  std::string text;
  while (text.size() < (16u << 20)) text += line;
  std::string out;
  for (auto _ : state) {
    out.resize(vesk::escaping::escapedLength(text));
    vesk::escaping::writeEscaped(text, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(PayloadText)->Unit(benchmark::kMillisecond);

// A file payload built from a regular file (in the page cache after the
// first round): reading plus base64 into the payload. A fresh payload is
// allocated each round, so the cost of faulting its pages in is counted.
void PayloadFile(benchmark::State& state) {
  char path[] = "/tmp/vesk-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  const std::vector<char> content(static_cast<std::size_t>(state.range(0)), 'z');
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    state.SkipWithError("cannot write the temporary file");
  }
  ::close(fd);
  for (auto _ : state) {
    auto payload = vesk::buildPayload(path);
    benchmark::DoNotOptimize(payload);
  }
  ::unlink(path);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PayloadFile)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
