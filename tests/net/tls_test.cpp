// The compiled-in root bundle and reading PEM certificates into a store.
#include <memory>
#include <string>

#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "fakes/fake_http.hpp"
#include "net/tls.hpp"

namespace radu::net {
namespace {

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Each case takes a fresh store, freed by X509_STORE_free, so certificates added earlier cannot
// change a count.
Store new_store() { return Store(X509_STORE_new(), &X509_STORE_free); }

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // The search restarts one byte past each hit, so overlapping hits count too; for example, "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Tls, TheBundleIsCompiledInWhole) {
  const std::string_view bundle = embedded_root_bundle();
  // The embedded bundle must match this system file byte for byte, so the test needs the file
  // present.
  auto on_disk = files::read_all("/etc/ssl/certs/ca-certificates.crt");
  ASSERT_TRUE(on_disk) << on_disk.error().render();
  EXPECT_EQ(bundle, *on_disk);
  auto store = new_store();
  auto added = add_pem_certificates(store.get(), bundle);
  ASSERT_TRUE(added) << added.error().render();
  // Every BEGIN marker in the bundle must yield exactly one added certificate.
  EXPECT_EQ(*added, count_of(bundle, "-----BEGIN CERTIFICATE-----"));
  // A bundle of only a few certificates fails here even if the counts agree.
  EXPECT_GT(*added, 50u);
}

TEST(Tls, ReadsPemCertificates) {
  auto ca = files::read_all(fakes::TestCa::instance().ca_pem_path());
  ASSERT_TRUE(ca) << ca.error().render();
  const std::string& pem = *ca;
  const std::string cert = fakes::TestCa::instance().cert_pem();
  struct Case {
    std::string name;
    std::string text;
    // Matched as a prefix, so the broken-block case pins only "cannot read certificate 2: " and
    // not the decoder's own wording.
    std::string expected;  // the count, or the error
  } cases[] = {
      {"one", pem, "1"},
      {"two, with text around them", "comment\n" + pem + "\n" + cert + "trailer\n", "2"},
      {"the same twice", pem + pem, "2"},
      {"empty", "", "no certificate in the PEM text"},
      {"no certificate", "just words\n", "no certificate in the PEM text"},
      {"a broken block",
       pem + "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n",
       "cannot read certificate 2: "},
  };
  for (const auto& c : cases) {
    auto store = new_store();
    auto added = add_pem_certificates(store.get(), c.text);
    const std::string got = added ? std::to_string(*added) : added.error().render();
    // "the same twice" expects 2, so a repeated certificate is counted again rather than skipped.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace radu::net
