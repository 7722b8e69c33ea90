/*
 * Puts the fake's public face in front of two collaborators: a Logic that keeps the state, knobs
 * and records, and a Server that listens and hands each request to Logic::handle. FakeCloud holds
 * both in an Impl behind a unique_ptr. It forwards each call unchanged to the Logic, except
 * port(), which asks the Server, and the filtered requests(), which it builds itself.
 * make_test_certificate stands apart: it writes the PEM pair that Options::tls takes.
 */
#include "fake_cloud/fake_cloud.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "base/process.hpp"
#include "fake_cloud/logic.hpp"
#include "fake_cloud/server.hpp"

namespace vellix::fake {

struct FakeCloud::Impl {
  // Declared before server, so it is built before the server can call into it. Members are
  // destroyed in reverse order, so it also outlives the server, and the handler never reaches a
  // destroyed Logic.
  Logic logic;
  Server server;

  explicit Impl(Options options)
      : server([this](const HttpIn& in) { return logic.handle(in); }, std::move(options.tls),
               options.bind_address) {
    logic.set_base_url(
        fmt::format("{}://{}:{}", server.tls() ? "https" : "http", options.bind_address, server.port()));
  }
};

TlsFiles make_test_certificate(const std::filesystem::path& dir) {
  TlsFiles files{dir / "cert.pem", dir / "key.pem"};
  ProcessOptions options;
  // Bounds the openssl run at 30 seconds so a hung command cannot stall the test indefinitely.
  options.timeout = std::chrono::seconds(30);
  options.capture_stderr = true;
  ProcessResult r = system_process_runner().run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", files.private_key.string(), "-out", files.certificate.string(), "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      options);
  // Any unsuccessful run surfaces as std::runtime_error carrying the run's text, so the caller
  // never gets paths to files that were not written.
  if (!r.succeeded()) throw std::runtime_error("openssl req failed: " + r.text());
  return files;
}

// Delegates to the Options defaults: plain http on 127.0.0.1.
FakeCloud::FakeCloud() : FakeCloud(Options{}) {}
FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeCloud::~FakeCloud() = default;

std::uint16_t FakeCloud::port() const { return impl_->server.port(); }
std::string FakeCloud::base_url() const { return impl_->logic.base_url(); }
std::string FakeCloud::endpoint() const { return base_url() + "/graphql"; }

void FakeCloud::add_account(Account account) { impl_->logic.add_account(std::move(account)); }
std::string FakeCloud::issue_token(const std::string& user_name) {
  return impl_->logic.issue_token(user_name);
}
void FakeCloud::expire_tokens() { impl_->logic.expire_tokens(); }
void FakeCloud::set_catalogue(std::vector<PackSpec> packs) { impl_->logic.set_catalogue(std::move(packs)); }
void FakeCloud::set_centre(const std::string& owner, Json centre) {
  impl_->logic.set_centre(owner, std::move(centre));
}
std::optional<Json> FakeCloud::centre(const std::string& owner) const { return impl_->logic.centre(owner); }
void FakeCloud::set_new_centre_seats(int seats) { impl_->logic.set_new_centre_seats(seats); }
void FakeCloud::set_corrections(const std::string& session_id, Json corrections) {
  impl_->logic.set_corrections(session_id, std::move(corrections));
}
void FakeCloud::add_picture(const std::string& name, std::string bytes) {
  impl_->logic.add_picture(name, std::move(bytes));
}
void FakeCloud::set_check_in_kind(std::optional<std::string> kind) {
  impl_->logic.set_check_in_kind(std::move(kind));
}
void FakeCloud::queue_theory_marks(Json marks) { impl_->logic.queue_theory_marks(std::move(marks)); }
void FakeCloud::queue_other_results(Json results) { impl_->logic.queue_other_results(std::move(results)); }
void FakeCloud::withhold_acks(bool on) { impl_->logic.withhold_acks(on); }
void FakeCloud::set_usage_ack_seq(std::optional<std::int64_t> seq) { impl_->logic.set_usage_ack_seq(seq); }
void FakeCloud::ack_extra_results(std::vector<std::string> session_ids) {
  impl_->logic.ack_extra_results(std::move(session_ids));
}
void FakeCloud::set_pack_id_override(std::optional<std::string> pack_id) {
  impl_->logic.set_pack_id_override(std::move(pack_id));
}
void FakeCloud::set_fault(const std::string& operation, Fault fault) {
  impl_->logic.set_fault(operation, std::move(fault));
}
void FakeCloud::clear_fault(const std::string& operation) { impl_->logic.clear_fault(operation); }
void FakeCloud::hold(const std::string& operation) { impl_->logic.hold(operation); }
void FakeCloud::release(const std::string& operation) { impl_->logic.release(operation); }
void FakeCloud::set_probe(Probe probe) { impl_->logic.set_probe(probe); }
void FakeCloud::cut_pictures(bool on) { impl_->logic.cut_pictures(on); }
void FakeCloud::set_picture_delay(std::chrono::milliseconds delay) { impl_->logic.set_picture_delay(delay); }
void FakeCloud::redirect_picture(const std::string& name, std::optional<PictureRedirect> to) {
  impl_->logic.redirect_picture(name, std::move(to));
}
void FakeCloud::apply(const Json& doc) { impl_->logic.apply(doc); }
void FakeCloud::reset() { impl_->logic.reset(); }

std::vector<Recorded> FakeCloud::requests() const { return impl_->logic.requests(); }
// Keeps the requests whose operation equals the given name exactly, so matching is case-sensitive.
// requests("") picks the requests that are not GraphQL, whose operation is empty.
std::vector<Recorded> FakeCloud::requests(std::string_view operation) const {
  std::vector<Recorded> out;
  for (auto& r : impl_->logic.requests()) {
    if (r.operation == operation) out.push_back(std::move(r));
  }
  return out;
}
void FakeCloud::clear_requests() { impl_->logic.clear_requests(); }
Json FakeCloud::received_results() const { return impl_->logic.received_results(); }
Json FakeCloud::received_usage() const { return impl_->logic.received_usage(); }
int FakeCloud::picture_hits(const std::string& name) const { return impl_->logic.picture_hits(name); }
int FakeCloud::most_pictures_at_once() const { return impl_->logic.most_pictures_at_once(); }
Json FakeCloud::state() const { return impl_->logic.state(); }

}  // namespace vellix::fake
