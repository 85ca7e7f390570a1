#include <cstdlib>

#include "platform/base/platform.hpp"
#include "platform/scm/scm.hpp"
#include "platform/scm/wire.hpp"

namespace teskal::platform::scm {

std::string socket_path() { return (public_dir("scm") / "scm.sock").string(); }

namespace {

json::Writer request(std::string_view op, const Handle& h) {
  json::Writer w;
  w.begin_object().member("op", op).member("name", h.service()).member("access", h.access());
  return w;
}

Result<void, DWORD> simple(json::Writer w) {
  w.end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  return ok_v;
}

}  // namespace

Result<Handle, DWORD> open_sc_manager(DWORD access) {
  if (auto f = faults::take("OpenSCManagerW")) return err(*f);
  json::Writer w;
  w.begin_object().member("op", "open_manager").member("access", access).end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  return Handle("", access);
}

Result<Handle, DWORD> create_service(const Handle& manager, const CreateParams& p, DWORD access) {
  if (auto f = faults::take("CreateServiceW")) return err(*f);
  json::Writer w;
  w.begin_object()
      .member("op", "create")
      .member("manager_access", manager.access())
      .member("name", p.name)
      .member("display_name", p.display_name)
      .member("type", p.service_type)
      .member("start", p.start_type)
      .member("error_control", p.error_control)
      .member("binary_path", p.binary_path)
      .key("dependencies")
      .begin_array();
  for (const auto& d : p.dependencies) w.value(d);
  w.end_array().end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  return Handle(p.name, access);
}

Result<Handle, DWORD> open_service(const Handle& manager, const std::string& name, DWORD access) {
  if (auto f = faults::take("OpenServiceW")) return err(*f);
  (void)manager;
  json::Writer w;
  w.begin_object().member("op", "open").member("name", name).member("access", access).end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  return Handle(name, access);
}

Result<void, DWORD> change_description(const Handle& service, const std::string& description) {
  if (auto f = faults::take("ChangeServiceConfig2W")) return err(*f);
  auto w = request("description", service);
  w.member("text", description);
  return simple(std::move(w));
}

Result<void, DWORD> change_failure_actions(const Handle& service, DWORD reset_period_s,
                                           const std::vector<FailureAction>& actions) {
  if (auto f = faults::take("ChangeServiceConfig2W")) return err(*f);
  auto w = request("failure_actions", service);
  w.member("reset", reset_period_s).key("actions").begin_array();
  for (const auto& a : actions) w.begin_array().value(a.type).value(a.delay_ms).end_array();
  w.end_array();
  return simple(std::move(w));
}

Result<ServiceStatusProcess, DWORD> query_status(const Handle& service) {
  if (auto f = faults::take("QueryServiceStatusEx")) return err(*f);
  auto w = request("query", service);
  w.end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  ServiceStatusProcess out;
  if (auto s = r->root().find("status")) out.status = wire::parse_status(*s).value_or(ServiceStatus{});
  if (auto p = r->root().find("pid"); p && p->kind() == json::Kind::Uint) out.process_id = static_cast<DWORD>(p->as_uint());
  return out;
}

Result<ServiceRecord, DWORD> query_config(const Handle& service) {
  auto w = request("config", service);
  w.end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  auto root = r->root();
  ServiceRecord rec;
  auto str = [&](std::string_view k) {
    auto v = root.find(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  auto num = [&](std::string_view k) -> DWORD {
    auto v = root.find(k);
    return v && v->kind() == json::Kind::Uint ? static_cast<DWORD>(v->as_uint()) : 0;
  };
  rec.params.name = str("name");
  rec.params.display_name = str("display_name");
  rec.params.service_type = num("type");
  rec.params.start_type = num("start");
  rec.params.error_control = num("error_control");
  rec.params.binary_path = str("binary_path");
  if (auto d = root.find("dependencies"); d && d->is_array())
    for (auto [k, v] : *d)
      if (v.is_string()) rec.params.dependencies.emplace_back(v.as_string());
  rec.description = str("description");
  rec.reset_period_s = num("reset");
  if (auto a = root.find("actions"); a && a->is_array())
    for (auto [k, v] : *a)
      if (v.is_array() && v.size() == 2)
        rec.failure_actions.push_back({static_cast<DWORD>(v.at(0).as_uint()), static_cast<DWORD>(v.at(1).as_uint())});
  if (auto dp = root.find("delete_pending"); dp && dp->is_bool()) rec.delete_pending = dp->as_bool();
  return rec;
}

Result<ServiceStatus, DWORD> control_service(const Handle& service, DWORD control) {
  if (auto f = faults::take("ControlService")) return err(*f);
  auto w = request("control", service);
  w.member("control", control).end_object();
  auto r = wire::call(w.str());
  if (!r) return err(r.error());
  if (auto s = r->root().find("status")) return wire::parse_status(*s).value_or(ServiceStatus{});
  return ServiceStatus{};
}

Result<void, DWORD> start_service(const Handle& service) {
  if (auto f = faults::take("StartServiceW")) return err(*f);
  return simple(request("start", service));
}

Result<void, DWORD> delete_service(const Handle& service) {
  if (auto f = faults::take("DeleteService")) return err(*f);
  return simple(request("delete", service));
}

}  // namespace teskal::platform::scm
