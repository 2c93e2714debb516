#include <gtest/gtest.h>

#include "photos/minio_presign.hpp"
#include "photos/sigv4.hpp"

namespace tw::photos {
namespace {

using namespace std::chrono;

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s};
}

std::shared_ptr<MinioPresignService> service(PresignConfig cfg) {
  auto s = NewMinioPresignService(std::move(cfg));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return s ? *s : nullptr;
}

// AWS's published example of a presigned GET ("Authenticating Requests: Using
// Query Parameters"): virtual-host style there, the same algorithm.
TEST(SigV4, ReproducesAwsPresignedUrlExample) {
  SigV4Presigner p("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1");
  auto url = p.Presign({"GET", "https", "examplebucket.s3.amazonaws.com", "/test.txt", utc(2013, 5, 24, 0, 0, 0),
                        seconds{86400}});
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// The expected URLs are what botocore 1.29 (Debian's python3-botocore) makes for
// the same request at the same instant: tests/unit/photos/presign_oracle.py
// prints them, one per case in this order.
TEST(SigV4, AgreesWithBotocoreForPathStylePuts) {
  struct Case {
    PresignConfig cfg;
    std::string key;
    seconds ttl;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1:9000", "AKIDEXAMPLE", "devstack-secret", "photos", "", false, ""},
       "7a1c0000-0000-4000-8000-000000000001/inventory/cars/c1/0f8fad5b-d9cb-469f-a165-70867728950e.jpg",
       seconds{600},
       "http://127.0.0.1:9000/photos/7a1c0000-0000-4000-8000-000000000001/inventory/cars/c1/"
       "0f8fad5b-d9cb-469f-a165-70867728950e.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIDEXAMPLE%2F20240305%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20240305T060708Z"
       "&X-Amz-Expires=600&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=64a0116783a5a76dfb9fefb7452ad850071a7acd57d56b851b37c5b6ef90970c"},
      // Key and access key needing escapes; region and TLS from the settings.
      {{"https://minio.example.com/", "AK/with space", "s3cr3t/with+chars=", "tw-photos", "eu-central-1", true, ""},
       "a b/\u00fc+%&?#=~.x",
       seconds{3600},
       "https://minio.example.com/tw-photos/a%20b/%C3%BC%2B%25%26%3F%23%3D~.x?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AK%2Fwith%20space%2F20240305%2Feu-central-1%2Fs3%2Faws4_request"
       "&X-Amz-Date=20240305T060708Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=1ad0f41a8081d8c91dab9ccb6e9eb1ce89bbb7832019e0e2aead278f5ae7f8a6"},
      // The scheme's default port is not part of the Host header; 0 means 600 s.
      {{"localhost:80", "AKIDEXAMPLE", "devstack-secret", "photos", "us-east-1", false, ""},
       "k/x.bin",
       seconds{0},
       "http://localhost/photos/k/x.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIDEXAMPLE%2F20240305%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20240305T060708Z"
       "&X-Amz-Expires=600&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=e16089e878afbb90237e09940ca3122201ec3deea2fadff9df11d50bc10b74db"},
      // Host names are signed in lower case; the longest validity S3 allows.
      {{"Minio.Example.COM:9443", "AKIDEXAMPLE", "devstack-secret", "photos", "us-west-2", true, ""},
       "k/x.png",
       seconds{604800},
       "https://minio.example.com:9443/photos/k/x.png?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIDEXAMPLE%2F20240305%2Fus-west-2%2Fs3%2Faws4_request&X-Amz-Date=20240305T060708Z"
       "&X-Amz-Expires=604800&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=db5c4a6559ea8a1a69b7c4816df7642ec95d7107929337e1fff6a7f7ff2ec873"},
      {{"[::1]:9000", "AKIDEXAMPLE", "devstack-secret", "photos", "", false, ""},
       "k/.bin",
       seconds{1},
       "http://[::1]:9000/photos/k/.bin?X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIDEXAMPLE%2F20240305%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20240305T060708Z"
       "&X-Amz-Expires=1&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=c7d14522dcbe2078b45273ced7a31c9a5390578b0332fc3760a88782954591db"},
  };
  for (const auto& c : cases) {
    auto svc = service(c.cfg);
    ASSERT_TRUE(svc) << c.cfg.Endpoint;
    auto url = svc->PresignPutAt(c.key, c.ttl, utc(2024, 3, 5, 6, 7, 8));
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, c.want) << c.cfg.Endpoint;
  }
}

TEST(SigV4, SigningKeyFollowsTheDate) {
  // The derived key is kept per day: a presign on the next day must not reuse it.
  SigV4Presigner p("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1");
  SigV4Presigner fresh("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1");
  PresignInput day1{"PUT", "http", "h:1", "/b/k", utc(2024, 1, 1, 23, 59, 59), seconds{600}};
  PresignInput day2 = day1;
  day2.when = utc(2024, 1, 2, 0, 0, 0);
  ASSERT_TRUE(p.Presign(day1));
  EXPECT_EQ(*p.Presign(day2), *fresh.Presign(day2));
}

TEST(StripMinIOEndpoint, Table) {
  struct Case {
    std::string raw, host;
    bool https;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"  https://minio.local:9000/  ", "minio.local:9000", true, "https://minio.local:9000"},
      {"http://minio.local:9000", "minio.local:9000", false, "http://minio.local:9000"},
      {"minio.local:9000", "minio.local:9000", false, "http://minio.local:9000"},
      {"\t127.0.0.1:9000///\n", "127.0.0.1:9000", false, "http://127.0.0.1:9000"},
      {"HTTPS://minio.local", "HTTPS://minio.local", false, "http://HTTPS://minio.local"},
      {"https://", "", true, "https://"},
      {"   ", "", false, ""},
      {"", "", false, ""},
      {"http://minio.local/base/", "minio.local/base", false, "http://minio.local/base"},
  };
  for (const auto& c : cases) {
    auto got = StripMinIOEndpoint(c.raw);
    EXPECT_EQ(got.host, c.host) << "[" << c.raw << "]";
    EXPECT_EQ(got.https, c.https) << "[" << c.raw << "]";
    EXPECT_EQ(got.origin, c.origin) << "[" << c.raw << "]";
  }
}

TEST(NewMinioPresignService, RefusesInOrder) {
  struct Case {
    PresignConfig cfg;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"  ", "", "", "", "", false, ""}, "minio: empty endpoint"},
      {{"https://", "ak", "sk", "b", "", false, ""}, "minio: empty endpoint"},
      {{"h:9000", "", "sk", "", "", false, ""}, "minio: access key and secret key required"},
      {{"h:9000", "ak", "", "b", "", false, ""}, "minio: access key and secret key required"},
      {{"h:9000", "ak", "sk", "", "", false, ""}, "minio: bucket required"},
      // The client's own endpoint rules.
      {{"h:9000/minio", "ak", "sk", "b", "", false, ""}, "Endpoint url cannot have fully qualified paths."},
      {{"HTTPS://h:9000", "ak", "sk", "b", "", false, ""}, "Endpoint url cannot have fully qualified paths."},
      {{"bad_host!:9000", "ak", "sk", "b", "", false, ""},
       "Endpoint: bad_host!:9000 does not follow ip address or domain name standards."},
      {{"-h.example", "ak", "sk", "b", "", false, ""},
       "Endpoint: -h.example does not follow ip address or domain name standards."},
      {{"999.1.1.1", "ak", "sk", "b", "", false, ""},
       "Endpoint: 999.1.1.1 does not follow ip address or domain name standards."},
      {{"[::g]:9000", "ak", "sk", "b", "", false, ""},
       "Endpoint: [::g]:9000 does not follow ip address or domain name standards."},
      {{"h?x=1", "ak", "sk", "b", "", false, ""}, "Endpoint: h?x=1 does not follow ip address or domain name standards."},
      {{"h:port", "ak", "sk", "b", "", false, ""}, "Endpoint: h:port has an invalid port."},
      {{"h:", "ak", "sk", "b", "", false, ""}, "Endpoint: h: has an invalid port."},
      {{"h:70000", "ak", "sk", "b", "", false, ""}, "Endpoint: h:70000 has an invalid port."},
  };
  for (const auto& c : cases) {
    auto s = NewMinioPresignService(c.cfg);
    ASSERT_FALSE(s) << c.cfg.Endpoint;
    EXPECT_EQ(s.error().text(), c.err) << c.cfg.Endpoint;
  }
  EXPECT_TRUE(is(NewMinioPresignService({"h/x", "ak", "sk", "b", "", false, ""}).error(), ErrInvalidEndpoint));
}

TEST(MinioPresignService, PublicAddresses) {
  struct Case {
    PresignConfig cfg;
    std::string key, want;
  };
  const std::vector<Case> cases = {
      {{"https://minio.local:9000/", "a", "s", "photos", "", false, ""}, "t/inventory/cars/c/u.jpg",
       "https://minio.local:9000/photos/t/inventory/cars/c/u.jpg"},
      // TLS for uploads does not change the scheme of public addresses.
      {{"minio.local:9000", "a", "s", "photos", "", true, ""}, "k.png", "http://minio.local:9000/photos/k.png"},
      {{"minio.local", "a", "s", "photos", "", false, "https://cdn.example/"}, "a/b/c.jpg",
       "https://cdn.example/photos/a/b/c.jpg"},
      // A client's file name can put "?" or "#" into a key; they must stay in the path.
      {{"minio.local", "a", "s", "photos", "", false, ""}, "t/x/u.j?p#g", "http://minio.local/photos/t/x/u.j%3Fp%23g"},
  };
  for (const auto& c : cases) {
    auto svc = service(c.cfg);
    ASSERT_TRUE(svc);
    EXPECT_EQ(svc->PublicURL(c.key), c.want);
  }
}

TEST(MinioPresignService, ValidityAndRefusals) {
  auto svc = service({"minio.local:9000", "ak", "sk", "photos", "", true, ""});
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->clientHost(), "minio.local:9000");
  // Time to live 0 (and below) means 600 seconds; TLS from UseSSL.
  for (seconds ttl : {seconds{0}, seconds{-5}}) {
    auto url = svc->PresignPut(nullptr, "k.jpg", "image/jpeg", ttl);
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->starts_with("https://minio.local:9000/photos/k.jpg?")) << *url;
    EXPECT_NE(url->find("&X-Amz-Expires=600&"), std::string::npos) << *url;
  }
  EXPECT_EQ(svc->PresignPut(nullptr, "k", "", hours{24 * 7} + seconds{1}).error().text(),
            "Expires cannot be greater than 7 days.");
  EXPECT_EQ(svc->PresignPut(nullptr, "", "", seconds{60}).error().text(), "Object name cannot be empty.");
}

}  // namespace
}  // namespace tw::photos
