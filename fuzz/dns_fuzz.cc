// The DNS message codec and the responder built on it. The first byte picks
// the reading of the rest:
//   even: a message from the network. Parsing it as an upstream reply never
//         decodes to more than a small multiple of its size, and answering it
//         as a query (with the rest also as the upstream's reply) never gives
//         a reply larger than one datagram.
//   odd:  a description of names and records. Encoding them and decoding the
//         result gives them back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/core/qlclient/dns_codec.h"
#include "clients/core/qlclient/google_cn_responder.h"

namespace {

using namespace ql::qlclient;

constexpr size_t kMaxDatagram = 65507;

void checkMessage(std::string_view msg) {
  if (msg.size() >= 2) {
    auto id = static_cast<uint16_t>(static_cast<uint8_t>(msg[0]) << 8 | static_cast<uint8_t>(msg[1]));
    auto parsed = parseDNSAnswers(msg, id);
    if (parsed.ok()) {
      size_t decoded = 0;
      for (const dnsRR& rr : parsed->records) decoded += sizeof rr + rr.name.size() + rr.rdata.size();
      if (decoded > 64 * msg.size() + 4096) std::abort();
    }
  }
  // The same bytes serve as the upstream's reply, carrying the id it expects.
  auto reply = answerGoogleCn(msg, [&](std::string_view query) {
    std::string upstream(msg);
    if (upstream.size() >= 2) upstream.replace(0, 2, query.substr(0, 2));
    return ql::Result<std::string>(std::move(upstream));
  });
  if (reply && reply->size() > kMaxDatagram) std::abort();
}

// A name in wire form from the fuzzer's bytes, within the limits of RFC 1035.
std::string wireName(FuzzedDataProvider& in) {
  std::string wire;
  size_t labels = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < labels; i++) {
    size_t len = in.ConsumeIntegralInRange<size_t>(1, 63);
    if (wire.size() + 1 + len + 1 > 255) break;
    std::string label = in.ConsumeBytesAsString(len);
    if (label.empty()) break;
    wire += static_cast<char>(label.size());
    wire += label;
  }
  return wire + '\0';
}

// The dotted text of a wire name, as the codec writes it.
std::string dotted(const std::string& wire) {
  auto r = readDNSName(std::string(12, '\0') + wire, 12);
  if (!r.ok()) std::abort();
  auto back = encodeDNSName(r->name);
  if (!back.ok() || *back != wire) std::abort();
  return r->name;
}

void checkRoundTrip(FuzzedDataProvider& in) {
  auto id = in.ConsumeIntegral<uint16_t>();
  int rcode = in.ConsumeIntegralInRange<int>(0, 15);
  std::string qname = dotted(wireName(in));
  std::vector<dnsRR> answers(in.ConsumeIntegralInRange<size_t>(0, 20));
  for (dnsRR& rr : answers) {
    rr.name = dotted(wireName(in));
    rr.rtype = in.ConsumeBool() ? kTypeCNAME : in.ConsumeIntegral<uint16_t>();
    rr.rclass = in.ConsumeIntegral<uint16_t>();
    rr.ttl = in.ConsumeIntegral<uint32_t>();
    rr.rdata = rr.rtype == kTypeCNAME ? wireName(in) : in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64));
  }
  auto msg = buildDNSReply(id, in.ConsumeBool(), rcode, qname, 1, 1, answers);
  if (!msg.ok()) std::abort();
  auto parsed = parseDNSAnswers(*msg, id);
  if (!parsed.ok() || parsed->rcode != rcode || parsed->records != answers) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    checkRoundTrip(in);
  } else {
    checkMessage(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
