// Publishing fixture plus the channel steps a CI job takes: draft, sign
// with the app's key, promote. Shared by the channel and update-check tests.
#pragma once

#include "publish_fixture.h"

namespace dovrane::testing {

class ChannelFixture : public PublishFixture {
 protected:
  // A draft and the signature a job sends with it.
  struct SignedManifest {
    std::string manifest, signature;
  };

  std::string Draft(const std::string& app, const std::string& version,
                    const std::string& channel = "stable") {
    auto d = svc_->Channels().Draft(Admin(), app, channel, version);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : "";
  }
  SignedManifest Sign(std::string manifest, const signing::SecretKey* by = nullptr) {
    std::string sig = signing::Sign(by ? *by : appKey_, manifest, now_);
    return {std::move(manifest), std::move(sig)};
  }
  SignedManifest SignedDraft(const std::string& app, const std::string& version,
                     const std::string& channel = "stable") {
    return Sign(Draft(app, version, channel));
  }
  // Draft, sign and promote; the test fails when any step does.
  void Move(const std::string& app, const std::string& version,
            const std::string& channel = "stable") {
    SignedManifest s = SignedDraft(app, version, channel);
    auto ch = svc_->Channels().Promote(Admin(), app, channel, s.manifest, s.signature);
    ASSERT_TRUE(ch) << ch.error().message();
  }
  // Publishes one signed version of a small binary file.
  void PublishOne(const std::string& app, const std::string& version) {
    auto v = svc_->Versions().Publish(Publisher(app), app,
                           Signed(version, {File("app.bin", "linux-amd64", "bin", "v" + version)}));
    ASSERT_TRUE(v) << v.error().message();
  }
};

}  // namespace dovrane::testing
