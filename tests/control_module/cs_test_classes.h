// Small stand-ins for the classes the control system creates (trend server,
// user group, streaming object), registered in the process's class table.
// They log the calls they receive into one shared list, and answer with
// results that a test sets beforehand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/classes.h"
#include "platform/comobj.h"
#include "platform/utf.h"
#include "support/functions.h"

namespace cstest {

// Every method of a described interface returning E_NOTIMPL.
#define CST_STUB_PARAM(p) CST_STUB_PARAM_I p
// Pastes dir and kind onto ZQ_PT_ and ZQ_KT_ to form the parameter's type; the name is marked
// maybe_unused because the stub bodies never read it.
#define CST_STUB_PARAM_I(dir, kind, pname) [[maybe_unused]] ZQ_PT_##dir(ZQ_KT_##kind) pname
// Emits one override per interface member, with the name built by ZQ_MN_ and the parameter list
// built by applying CST_STUB_PARAM to each descriptor, comma-separated; every body returns
// E_NOTIMPL, so the test classes below override only the methods they handle.
#define CST_STUB(member, name, id, ...) \
  HRESULT ZQ_MN_##member(name)(ZQ_PP_FOR_EACH_COMMA(CST_STUB_PARAM, __VA_ARGS__)) override { return E_NOTIMPL; }

// The interface's member-list macro is applied to CST_STUB, which gives every method an E_NOTIMPL
// default; UserGroupStubs and StreamStubs are built the same way.
struct ServerStubs : IZqDuvorAravor {
  ZQ_ITF_IZqDuvorAravor(CST_STUB)
};
struct UserGroupStubs : IZqTrendUserGroup {
  ZQ_ITF_IZqTrendUserGroup(CST_STUB)
};
struct StreamStubs : IZqTrendTBDataStreaming {
  ZQ_ITF_IZqTrendTBDataStreaming(CST_STUB)
};

// Converts using the BSTR's stored length, so embedded zeros survive; a null BSTR logs as
// "<null>", which keeps it apart from an empty string, which logs as "".
inline std::string U8(BSTR b) { return b ? zq::utf16_to_utf8(std::u16string_view(b, SysStringLen(b))) : "<null>"; }
// The log records only whether IsAccessCode accepted the code and never its content, so expected
// log lines need no code value.
inline std::string Code(BSTR b) { return IsAccessCode(b) ? "code" : "wrong-code"; }

// The shared call log and the programmed answers.
struct World {
  // One entry per noted call, in call order, shared by every test object.
  std::vector<std::string> log;
  // "<object name>.<method>" -> result
  std::map<std::string, HRESULT> answers;
  // The key joins the object name and method, e.g. a group named "Ovens" failing SetActive is
  // programmed as "Ovens.SetActive"; any key not present answers S_OK, so only failures need
  // entries.
  HRESULT answer(const std::string& who, const std::string& method) const {
    auto it = answers.find(who + "." + method);
    return it == answers.end() ? S_OK : it->second;
  }
};
inline World& world() {
  // A function-local static, so the single World is built on first use and lives for the rest of
  // the process, carrying its log and answers from one call to the next.
  static World w;
  return w;
}
inline void note(const std::string& s) { world().log.push_back(s); }

// ---------------------------------------------------------------------------
class TestServer final : public zq::Object<TestServer, ServerStubs> {
 public:
  int user_groups = 0;
  int acquisition = 0;
  // The value IsService reports back.
  LONG service = 0;
  // Pointers are borrowed; GetControlSystemByName adds a reference before handing one out.
  std::map<std::u16string, IZqTrendControlSystem*> systems;  // not owned

  HRESULT GetControlSystemByName(BSTR name, IZqTrendControlSystem** out) override {
    // The output is cleared before any check, so every failure leaves the caller with null.
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // The name is copied with its stored length and must pass CheckNameMarker; any non-S_OK result
    // is reported as access denied, before the lookup, and an unknown name then gives
    // DISP_E_PARAMNOTFOUND.
    CBstr n = CBstr::FromChars(name, SysStringLen(name));
    if (CheckNameMarker(n) != S_OK) return ZQ_E_ACCESSDENIED;
    auto it = systems.find(std::u16string(n.View()));
    if (it == systems.end()) return DISP_E_PARAMNOTFOUND;
    // The caller receives its own reference to release, while the map keeps its borrowed pointer.
    it->second->AddRef();
    *out = it->second;
    return S_OK;
  }
  HRESULT IncrementUserGroups(BSTR code) override {
    note("server.IncrementUserGroups " + Code(code));
    ++user_groups;
    return S_OK;
  }
  HRESULT DecrementUserGroups(BSTR code) override {
    note("server.DecrementUserGroups " + Code(code));
    --user_groups;
    return S_OK;
  }
  // Acquisition changes are only counted, not logged.
  HRESULT IncrementDataAcquisitionState(BSTR) override {
    ++acquisition;
    return S_OK;
  }
  HRESULT DecrementDataAcquisitionState(BSTR) override {
    --acquisition;
    return S_OK;
  }
  HRESULT IsService(LONG* svc) override {
    note("server.IsService");
    *svc = service;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
class TestUserGroup final : public zq::Object<TestUserGroup, UserGroupStubs> {
 public:
  // Stays "?" until SetUserGroupName runs, so earlier calls log, and look up their answers, under
  // "?".
  std::string name = "?";

  HRESULT SetUserGroupType(INT t) override { return step("SetUserGroupType " + std::to_string(t)); }
  HRESULT SetRequestedUpdateRate(LONG r) override { return step("SetRequestedUpdateRate " + std::to_string(r)); }
  HRESULT SetUserGroupName(BSTR n) override {
    // The name is set before step runs, so this call's own log line and answer already use the new
    // name.
    name = U8(n);
    return step("SetUserGroupName " + name);
  }
  HRESULT SetIZqTrendControlSystem(BSTR code, BSTR cs) override {
    return step("SetIZqTrendControlSystem " + Code(code) + " " + U8(cs));
  }
  HRESULT SetActive(LONG a) override { return step("SetActive " + std::to_string(a)); }
  HRESULT Shutdown() override { return step("Shutdown"); }
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR, INT, BSTR new_name, BSTR) override {
    return step("RenameItem " + Code(code) + " " + U8(old_name) + ">" + U8(new_name));
  }

 private:
  // The method is the text before the first space: "SetActive 1" gives "SetActive", and "Shutdown"
  // (no space, so find returns npos) gives the whole string. The call is logged as
  // "<name>.<call>", and the result is the answer programmed for that name and method.
  HRESULT step(const std::string& call) {
    const std::string method = call.substr(0, call.find(' '));
    note(name + "." + call);
    return world().answer(name, method);
  }
};

// ---------------------------------------------------------------------------
class TestStream final : public zq::Object<TestStream, StreamStubs> {
 public:
  std::string name = "?";

  HRESULT SetTBDSName(BSTR n) override {
    name = U8(n);
    return step("SetTBDSName " + name);
  }
  HRESULT SetIZqTrendControlSystem(BSTR code, BSTR cs) override {
    return step("SetIZqTrendControlSystem " + Code(code) + " " + U8(cs));
  }
  // Event records are logged by byte length rather than content.
  HRESULT SetTBDSStartEvent(BSTR e) override { return step("SetTBDSStartEvent " + bytes(e)); }
  HRESULT SetTBDSEndEvent(BSTR e) override { return step("SetTBDSEndEvent " + bytes(e)); }
  HRESULT SetTBDSOperation(BSTR o) override { return step("SetTBDSOperation " + bytes(o)); }
  HRESULT SetTBDSStartEventAction(BSTR a) override { return step("SetTBDSStartEventAction " + bytes(a)); }
  HRESULT SetTBDSEndEventAction(BSTR a) override { return step("SetTBDSEndEventAction " + bytes(a)); }
  HRESULT SetTBDSState(INT s) override { return step("SetTBDSState " + std::to_string(s)); }
  HRESULT StopTBDS() override { return step("StopTBDS"); }
  // Logs as "group\item".
  HRESULT RemoveItem(BSTR ug, BSTR item) override { return step("RemoveItem " + U8(ug) + "\\" + U8(item)); }
  HRESULT Shutdown() override { return step("Shutdown"); }
  HRESULT RenameItem(BSTR code, BSTR old_name, BSTR, INT, BSTR new_name, BSTR) override {
    return step("RenameItem " + Code(code) + " " + U8(old_name) + ">" + U8(new_name));
  }

 private:
  // A record's byte length (records keep their embedded zeros).
  static std::string bytes(BSTR b) { return std::to_string(SysStringByteLen(b)) + "b"; }
  HRESULT step(const std::string& call) {
    const std::string method = call.substr(0, call.find(' '));
    note(name + "." + call);
    return world().answer(name, method);
  }
};

// ---------------------------------------------------------------------------
// A class factory handing out one existing object (the trend server's
// objects share one state, as the host's do).
class SingletonFactory final : public zq::Object<SingletonFactory, IClassFactory> {
 public:
  // The target is stored without AddRef, so it must outlive the factory.
  explicit SingletonFactory(IUnknown* target) : target_(target) {}
  // Aggregation is refused; otherwise QueryInterface on the one target hands out a new reference
  // to the same object each time.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return target_->QueryInterface(riid, ppv);
  }
  // A no-op that reports success.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  IUnknown* target_;
};

}  // namespace cstest
