#include "desktop/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/json_text.h"
#include "common/process.h"
#include "common/text_codec.h"
#include "desktop/minisign.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace velkora::desktop {
namespace {

namespace fs = std::filesystem;
using velkora::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Runs Debian's minisign; keys and signatures are made fresh for every test run.
void minisign(const std::vector<std::string>& args) {
  const CapturedOutput out = run_capture(ProcessSpec{"minisign", args, {}});
  ASSERT_EQ(out.status.code, 0) << out.stderr_bytes << out.stdout_bytes;
}

struct KeyPair {
  fs::path public_file;
  fs::path secret_file;
  std::string public_base64;  // the form the configuration holds
};

KeyPair make_keys(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  minisign({"-G", "-W", "-f", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  k.public_base64 = base64_encode(read_file(k.public_file));
  return k;
}

// Signs `file` and answers the signature file's text.
std::string sign(const KeyPair& keys, const fs::path& file, bool legacy = false,
                 const std::string& trusted = "velkora 0.1.8") {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args{"-S",         "-s",          keys.secret_file.string(),
                                "-m",         file.string(), "-x",
                                sig.string(), "-t",          trusted};
  if (legacy)
    args.insert(args.begin() + 1, "-l");
  minisign(args);
  return read_file(sig);
}

// The manifest and the package, served over HTTPS on 127.0.0.1 by a stand-in whose
// certificate authority the updater is told to trust; `plain` serves the same over http.
class UpdateServer {
 public:
  UpdateServer()
      : tls_(),
        secure_(tls_, [this](httplib::Server& s) { routes(s); }),
        plain_([this](httplib::Server& s) { routes(s); }) {}

  std::string url(const std::string& path) const { return secure_.url(path); }
  std::string plain_url(const std::string& path) const { return plain_.url(path); }
  const std::string& authority_file() const { return tls_.authority_file(); }
  // Requests that reached the http server.
  size_t plain_requests() const { return plain_.requests().size(); }

  void set_manifest(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(text);
    manifest_status_ = status;
  }
  void set_package(std::string data) {
    std::lock_guard lock(mutex_);
    package_ = std::move(data);
  }
  std::atomic<int> package_requests{0};

 private:
  void routes(httplib::Server& s) {
    s.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    s.Get("/packages/velkora.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      ++package_requests;
      std::lock_guard lock(mutex_);
      res.set_content(package_, "application/octet-stream");
    });
    // Redirects to the same path on the http server.
    s.Get(R"(/to-http(/.*))", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(plain_.url(req.matches[1].str()));
    });
  }

  std::mutex mutex_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string package_;
  velkora::testing::TestCertificates tls_;
  velkora::testing::TestHttpServer secure_;
  velkora::testing::TestHttpServer plain_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = make_keys(tmp.path(), "release");
    package = "#!/bin/sh\necho velkora 0.1.8\n" + std::string(300000, 'v');
    write_file(tmp / "package", package);
    signature = sign(keys, tmp / "package");
    fs::create_directories(tmp / "install");
    write_file(installed, "the running build 0.1.7");
    target = {InstallTarget::Kind::SelfContained, installed};
    server.set_package(package);
    offer("0.1.8", signature);
  }

  void offer(const std::string& version, const std::string& signature_text,
             const std::string& package_url = "") {
    json manifest = {
        {"version", version},
        {"notes", "Faster proxies."},
        {"date", "2025-06-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", package_url.empty() ? server.url("/packages/velkora.AppImage") : package_url},
            {"signature", base64_encode(signature_text)}}},
          {"darwin-aarch64", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}};
    server.set_manifest(manifest.dump());
  }

  Updater updater(const std::string& public_key, const std::string& endpoint = "") {
    return Updater(UpdaterConfig{"Velkora Desktop", "0.1.7",
                                 endpoint.empty() ? server.url("/updates/latest.json") : endpoint,
                                 public_key, "linux-x86_64", server.authority_file()});
  }

  // The failure text of installing the offer with the given key, or "" when it succeeded.
  std::string install_with(const std::string& public_key) {
    Updater u = updater(public_key);
    EXPECT_TRUE(u.check().has_value());
    try {
      u.download_and_install(target);
      return "";
    } catch (const UpdateError& e) {
      return e.what();
    }
  }

  // The installed build is as it was, and no partial download is left beside it.
  void expect_untouched() {
    EXPECT_EQ(read_file(installed), "the running build 0.1.7");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "install"), fs::directory_iterator()), 1);
  }

  TempDir tmp;
  UpdateServer server;
  KeyPair keys;
  std::string package;
  std::string signature;
  fs::path installed = tmp / "install" / "Velkora.AppImage";
  InstallTarget target;
};

TEST_F(UpdaterTest, ASignedPackageIsReportedAndInstalled) {
  Updater u = updater(keys.public_base64);
  const auto found = u.check();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->version, "0.1.8");
  EXPECT_EQ(found->current_version, "0.1.7");
  EXPECT_EQ(found->date, "2025-06-01T10:00:00Z");
  EXPECT_EQ(found->notes, "Faster proxies.");

  u.download_and_install(target);
  EXPECT_EQ(read_file(installed), package);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "install"), fs::directory_iterator()), 1);

  // The offer is used up: a second install needs a new check.
  EXPECT_THROW(u.download_and_install(target), UpdateError);
}

TEST_F(UpdaterTest, ALegacySignatureVerifiesToo) {
  offer("0.1.8", sign(keys, tmp / "package", true));
  EXPECT_EQ(install_with(keys.public_base64), "");
  EXPECT_EQ(read_file(installed), package);
}

TEST_F(UpdaterTest, ATamperedPackageIsRefused) {
  for (const bool legacy : {false, true}) {
    offer("0.1.8", sign(keys, tmp / "package", legacy));
    std::string tampered = package;
    tampered[tampered.size() / 2] ^= 0x01;
    server.set_package(tampered);
    EXPECT_EQ(install_with(keys.public_base64),
              "the update was refused: the update package does not match its signature")
        << legacy;
    expect_untouched();
    server.set_package(package + "appended");
    EXPECT_EQ(install_with(keys.public_base64),
              "the update was refused: the update package does not match its signature")
        << legacy;
    expect_untouched();
  }
}

TEST_F(UpdaterTest, ATamperedOrForeignSignatureIsRefused) {
  // The trusted comment is signed too.
  std::string changed_comment = signature;
  const size_t at = changed_comment.find("velkora 0.1.8");
  changed_comment.replace(at, 13, "velkora 9.9.9");
  offer("0.1.8", changed_comment);
  EXPECT_EQ(install_with(keys.public_base64),
            "the update was refused: the update signature's trusted comment does not verify");
  expect_untouched();

  // A signature by another key.
  const KeyPair other = make_keys(tmp.path(), "other");
  offer("0.1.8", sign(other, tmp / "package"));
  const std::string foreign = install_with(keys.public_base64);
  EXPECT_TRUE(foreign.starts_with("the update was refused: the update was signed with another key"))
      << foreign;
  expect_untouched();

  // The package signed by the release key, checked against another key.
  offer("0.1.8", signature);
  EXPECT_TRUE(install_with(other.public_base64).starts_with("the update was refused: "));
  expect_untouched();

  // A signature that cannot be read is refused before anything is downloaded.
  const int downloads = server.package_requests;
  for (const std::string& bad :
       {std::string("not a signature"), signature.substr(0, signature.find("trusted comment:"))}) {
    offer("0.1.8", bad);
    EXPECT_TRUE(install_with(keys.public_base64).starts_with("the update was refused: ")) << bad;
  }
  EXPECT_EQ(server.package_requests, downloads);
  expect_untouched();
}

TEST_F(UpdaterTest, OnlyANewerVersionIsOffered) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.8", true},  {"0.2.0", true},         {"1.0.0-rc.1", true},     {"0.1.7", false},
      {"0.1.6", false}, {"0.1.7-beta.2", false}, {"0.1.7+build.5", false}, {"0.0.99", false},
  };
  for (const auto& [version, newer] : cases) {
    offer(version, signature);
    Updater u = updater(keys.public_base64);
    EXPECT_EQ(u.check().has_value(), newer) << version;
  }
  // Without an offer there is nothing to install.
  Updater u = updater(keys.public_base64);
  offer("0.1.7", signature);
  ASSERT_FALSE(u.check().has_value());
  try {
    u.download_and_install(target);
    ADD_FAILURE() << "installed without an offer";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(), "there is no update to install: check for an update first");
  }
  EXPECT_EQ(server.package_requests, 0);
}

TEST_F(UpdaterTest, ADistributionPackageIsOnlyTold) {
  Updater u = updater(keys.public_base64);
  ASSERT_TRUE(u.check().has_value());
  try {
    u.download_and_install({InstallTarget::Kind::DistributionPackage, installed});
    ADD_FAILURE() << "installed over a distribution package";
  } catch (const UpdateError& e) {
    EXPECT_STREQ(e.what(),
                 "Velkora Desktop 0.1.8 is available, but this copy was installed from a "
                 "distribution package: update it with the system's package manager");
  }
  EXPECT_EQ(server.package_requests, 0);
  expect_untouched();

  EXPECT_EQ(install_with(""), "no update public key is configured, so no update can be verified");
  EXPECT_EQ(server.package_requests, 0);
}

TEST_F(UpdaterTest, ManifestsThatCannotBeRead) {
  struct Case {
    std::string manifest;
    int status;
    std::string error;  // empty: no update
  };
  const std::string platforms = R"("platforms": {"linux-x86_64": {"url": "u", "signature": "s"}})";
  const Case cases[] = {
      {"not json", 200, "the update manifest is not a JSON object"},
      {"[1, 2]", 200, "the update manifest is not a JSON object"},
      {"{" + platforms + "}", 200, "the update manifest has no version"},
      {R"({"version": "0.2", )" + platforms + "}", 200,
       "the update manifest's version 0.2 is not a semantic version"},
      {R"({"version": 2})", 200, "the update manifest's version is not a text"},
      {R"({"version": "0.2.0"})", 200, "the update manifest has no platforms"},
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "u"}}})", 200,
       "the update manifest's linux-x86_64 entry needs a url and a signature"},
      {R"({"version": "0.2.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
       200, ""},
      {R"({"version": "0.2.0", )" + platforms + "}", 404,
       "the update check failed: the server answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    server.set_manifest(c.manifest, c.status);
    Updater u = updater(keys.public_base64);
    try {
      EXPECT_FALSE(u.check().has_value()) << c.manifest;
      EXPECT_EQ(c.error, "") << c.manifest;
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.what(), c.error) << c.manifest;
    }
  }
  Updater unreachable(UpdaterConfig{"Velkora Desktop", "0.1.7", "https://127.0.0.1:1/latest.json",
                                    keys.public_base64, "linux-x86_64"});
  try {
    unreachable.check();
    ADD_FAILURE() << "no error for an unreachable server";
  } catch (const UpdateError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("the update check failed: ")) << e.what();
  }
}

TEST_F(UpdaterTest, OnlyHttpsFromManifestToPackage) {
  const std::string only_https = ": only https is allowed";
  // The manifest: over http, or redirected there.
  const std::string http_manifest = server.plain_url("/updates/latest.json");
  for (const std::string& endpoint : {http_manifest, server.url("/to-http/updates/latest.json")}) {
    Updater u = updater(keys.public_base64, endpoint);
    try {
      u.check();
      ADD_FAILURE() << "checked over http: " << endpoint;
    } catch (const UpdateError& e) {
      // A redirect is named by the origin it leads to.
      const std::string refused = endpoint == http_manifest
                                      ? "refused " + http_manifest
                                      : "refused a redirect to " + server.plain_url("");
      EXPECT_EQ(std::string(e.what()), "the update check failed: " + refused + only_https);
    }
  }

  // The package: offered over http, or redirected there.
  for (const std::string& package : {server.plain_url("/packages/velkora.AppImage"),
                                     server.url("/to-http/packages/velkora.AppImage")}) {
    offer("0.1.8", signature, package);
    const std::string failure = install_with(keys.public_base64);
    EXPECT_TRUE(failure.starts_with("the update download failed: refused ")) << failure;
    EXPECT_TRUE(failure.ends_with(only_https)) << failure;
    expect_untouched();
  }
  EXPECT_EQ(server.plain_requests(), 0u);
  EXPECT_EQ(server.package_requests, 0);

  // The same package over https is installed.
  offer("0.1.8", signature);
  EXPECT_EQ(install_with(keys.public_base64), "");
  EXPECT_EQ(read_file(installed), package);
}

TEST(SemanticVersions, PrecedenceFollowsTheRules) {
  // Each version ranks below the next.
  const char* ordered[] = {"0.0.1",      "0.1.7-alpha",  "0.1.7-alpha.1", "0.1.7-alpha.beta",
                           "0.1.7-beta", "0.1.7-beta.2", "0.1.7-beta.11", "0.1.7-rc.1",
                           "0.1.7",      "0.1.8",        "0.10.0",        "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_semver(ordered[i]);
    const auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+a"), *parse_semver("1.2.3+b")), 0);
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3",
                          "1.2.3+", "1.2.3-a..b", "-1.2.3", "1.2.x"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(MinisignFiles, KeysAndSignaturesThatCannotBeRead) {
  const std::string key_line = "RWSqGmSrI43pDZd/o0M2BMZ5S5zGZuSjh5R/nkclRnGUV3V1dm2sq48H";
  const auto key = parse_minisign_public_key(
      "untrusted comment: minisign public key DE98D23AB641AAA\n" + key_line + "\n");
  EXPECT_EQ(minisign_key_id_text(key.key_id), "DE98D23AB641AAA");
  EXPECT_EQ(parse_minisign_public_key(key_line).key, key.key);
  EXPECT_EQ(parse_minisign_public_key("untrusted comment: x\r\n" + key_line + "\r\n").key, key.key);

  for (const std::string& bad :
       {std::string(""), std::string("RWSq"), "x" + key_line,
        "untrusted comment: x\n" + key_line + "\nmore", key_line.substr(0, 40) + "====",
        std::string("RUSqGmSrI43pDZd/o0M2BMZ5S5zGZuSjh5R/nkclRnGUV3V1dm2sq48H")}) {
    EXPECT_THROW(parse_minisign_public_key(bad), MinisignError) << bad;
  }
  EXPECT_THROW(minisign_public_key_from_base64("%%%"), MinisignError);
  for (const std::string& bad :
       {std::string(""), std::string("untrusted comment: a\nRWQ=\ntrusted comment: b\nAAAA\n"),
        std::string("trusted comment: a\nx\nuntrusted comment: b\ny\n")}) {
    EXPECT_THROW(parse_minisign_signature(bad), MinisignError) << bad;
  }
}

}  // namespace
}  // namespace velkora::desktop
