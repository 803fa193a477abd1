// The trend side's interface descriptions: slots against the type library's
// positions, registration, ids, ProgIDs, in-process-only members, and the
// unsigned parameter kinds through IDispatch.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interfaces/IZqDuvorAravor.h"
#include "interfaces/IZqTrendControlSystem.h"
#include "interfaces/IZqTrendControlSystem2.h"
#include "interfaces/IZqTrendHDAServer.h"
#include "interfaces/IZqTrendHDAServer2.h"
#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/IZqTrendItem.h"
#include "interfaces/IZqTrendMZ9Group.h"
#include "interfaces/IZqTrendTBDataStreaming.h"
#include "interfaces/IZqTrendUserGroup.h"
#include "interfaces/IZqTrendWkTOGroup.h"
#include "interfaces/classes.h"

namespace {

using zq::disp::InterfaceDesc;
using zq::disp::MethodDesc;

// The eleven interfaces checked by the registration, in-process-only and distinct-id tests. Each
// one must be findable by this exact name through find_description.
const char* const kInterfaces[] = {
    "IZqDuvorAravor",   "IZqTrendControlSystem",   "IZqTrendControlSystem2", "IZqTrendUserGroup",
    "IZqTrendItem",     "IZqTrendTBDataStreaming", "IZqTrendHDAServer",      "IZqTrendHDAServer2",
    "IZqTrendMZ9Group", "IZqTrendWkTOGroup",       "IZqTrendHXMSGroup",
};

// Slot of a method from the description: 7 (IUnknown and IDispatch), plus
// every method of the described bases, plus its index. -1 when absent.
int described_slot(const char* itf, const char* method) {
  // A name that is not registered has no slot and gives -1, which never equals an expected slot.
  const InterfaceDesc* d = zq::disp::find_description(itf);
  if (!d) return -1;
  // Slots 0 to 6 belong to IUnknown (3 methods) and IDispatch (4), so the first described method
  // sits at 7 when there are no described bases.
  int first = 7;
  // base is a function that returns the base description, hence &d->base(). Each base in the chain
  // moves the first slot on by its method count. With one base of 5 methods, the first own method
  // is at 12.
  for (const InterfaceDesc* b = d->base ? &d->base() : nullptr; b; b = b->base ? &b->base() : nullptr)
    first += static_cast<int>(b->method_count);
  // Lookup is an exact, case-sensitive strcmp, and the position in the methods array is the
  // offset. Index 0 gives the first slot, and index 4 without bases gives 11.
  for (size_t i = 0; i < d->method_count; ++i)
    if (std::strcmp(d->methods[i].name, method) == 0) return first + static_cast<int>(i);
  return -1;
}

// Slot of a virtual member function in the C++ class (Itanium ABI: a pointer
// to a virtual member holds 1 + its byte offset in the vtable).
template <class C, class F>
int vtable_slot(F C::*pm) {
  // Mirrors the two-word Itanium representation of a member function pointer: the function word
  // and the this-adjustment.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  // Guards the memcpy below: if the member pointer had a different size, the copy would read or
  // write past one of the two objects.
  static_assert(sizeof raw == sizeof pm);
  std::memcpy(&raw, &pm, sizeof raw);
  // A non-virtual member holds a real function address, which is even on the platforms this
  // targets. -1 then fails the comparison with the expected slot.
  if (!(raw.ptr & 1)) return -1;  // not virtual
  // The odd word is 1 plus the byte offset of the entry. On a 64-bit build a word of 57 gives (57
  // - 1) / 8 = 7, the first slot after IDispatch.
  return static_cast<int>((raw.ptr - 1) / sizeof(void*));
}

// One checked method: its expected type library slot and the slot measured in the C++ vtable.
struct SlotRow {
  const char* itf;
  const char* method;
  int slot;  // the slot in the type library
  // Measured vtable slot, or -1 when the member is not virtual.
  int vslot;
};
// Stringizing the same tokens feeds both the description lookup and the member pointer, so a row
// cannot name one method for one check and another for the other.
#define ROW(I, M, S) \
  SlotRow { #I, #M, S, vtable_slot(&I::M) }

TEST(TrendInterfaces, SlotsMatchTheTypeLibraryPositions) {
  const SlotRow rows[] = {
      ROW(IZqDuvorAravor, AddControlSystem, 7),
      ROW(IZqDuvorAravor, GetDuvorAravorStatus, 11),
      ROW(IZqDuvorAravor, Shutdown, 12),
      ROW(IZqDuvorAravor, DecRefCount, 21),
      ROW(IZqDuvorAravor, RemoveHDAServer, 24),
      ROW(IZqTrendControlSystem, AddUserGroup, 7),
      ROW(IZqTrendControlSystem, SetControlSystemName, 25),
      ROW(IZqTrendControlSystem, Shutdown, 26),
      ROW(IZqTrendControlSystem, CheckOutTheNextTBTIndex, 35),
      ROW(IZqTrendControlSystem, ErrorLogging, 44),
      ROW(IZqTrendControlSystem, GetFolderName, 51),
      ROW(IZqTrendControlSystem2, SetNameSeparator, 7),
      ROW(IZqTrendControlSystem2, GetNameSeparator, 8),
      ROW(IZqTrendItem, GetItemName, 7),
      ROW(IZqTrendItem, Shutdown, 30),
      ROW(IZqTrendItem, RenameItem, 38),
      ROW(IZqTrendUserGroup, AddItem, 9),
      ROW(IZqTrendUserGroup, Shutdown, 20),
      ROW(IZqTrendUserGroup, RenameItem, 29),
      ROW(IZqTrendTBDataStreaming, SetTBDSName, 7),
      ROW(IZqTrendTBDataStreaming, SetTBDSState, 9),
      ROW(IZqTrendTBDataStreaming, SetTBDSStartEvent, 11),
      ROW(IZqTrendTBDataStreaming, SetTBDSEndEvent, 14),
      ROW(IZqTrendTBDataStreaming, SetTBDSStartEventAction, 15),
      ROW(IZqTrendTBDataStreaming, SetTBDSEndEventAction, 17),
      ROW(IZqTrendTBDataStreaming, SetTBDSOperation, 19),
      ROW(IZqTrendTBDataStreaming, DoTBDS, 21),
      ROW(IZqTrendTBDataStreaming, Shutdown, 25),
      ROW(IZqTrendTBDataStreaming, SetIZqTrendControlSystem, 28),
      ROW(IZqTrendTBDataStreaming, SetTBTBufferInTBDS, 33),
      ROW(IZqTrendTBDataStreaming, CheckItemInTBDSGroup, 34),
      ROW(IZqTrendTBDataStreaming, RenameItem, 41),
      ROW(IZqTrendTBDataStreaming, GetFolderName, 42),
      ROW(IZqTrendHDAServer, OpenTrendDataFile, 7),
      ROW(IZqTrendHDAServer, GetLocale, 47),
      ROW(IZqTrendHDAServer, Shutdown, 49),
      ROW(IZqTrendHDAServer2, SetNameSeparator, 7),
      // Slots 7 to 15 are common to the three trend groups.
      ROW(IZqTrendMZ9Group, SetGroupName, 7),
      ROW(IZqTrendWkTOGroup, PreStartTrend, 10),
      ROW(IZqTrendHXMSGroup, SetStartTrend, 15),
      ROW(IZqTrendMZ9Group, GetDataTable, 16),
      ROW(IZqTrendMZ9Group, CheckTBTBufferConsistency, 17),
      ROW(IZqTrendMZ9Group, SetFolderName, 18),
      ROW(IZqTrendMZ9Group, RenameItem, 19),
      ROW(IZqTrendWkTOGroup, CheckTBTBufferConsistency, 16),
      ROW(IZqTrendWkTOGroup, SetFolderName, 17),
      ROW(IZqTrendWkTOGroup, SetDriveType, 18),
      ROW(IZqTrendWkTOGroup, GetDriveType, 19),
      ROW(IZqTrendWkTOGroup, RenameItem, 20),
      ROW(IZqTrendHXMSGroup, CheckTBTBufferConsistency, 16),
      ROW(IZqTrendHXMSGroup, SetFolderName, 17),
      ROW(IZqTrendHXMSGroup, RenameItem, 18),
  };
  // Each row is checked twice, so the description and the C++ declaration are held to the same
  // fixed position independently. The trace names the failing row.
  for (const SlotRow& r : rows) {
    SCOPED_TRACE(std::string(r.itf) + "::" + r.method);
    EXPECT_EQ(described_slot(r.itf, r.method), r.slot);
    EXPECT_EQ(r.vslot, r.slot);
  }
}

// The last described method's slot pins the end of each interface, so extra trailing methods in a
// description would fail here.
TEST(TrendInterfaces, LastMethodOfEachInterface) {
  const std::pair<const char*, int> last_slot[] = {
      {"IZqDuvorAravor", 24},    {"IZqTrendControlSystem", 51}, {"IZqTrendControlSystem2", 8},
      {"IZqTrendUserGroup", 29}, {"IZqTrendItem", 38},          {"IZqTrendTBDataStreaming", 42},
      {"IZqTrendHDAServer", 49}, {"IZqTrendHDAServer2", 8},     {"IZqTrendMZ9Group", 19},
      {"IZqTrendWkTOGroup", 20}, {"IZqTrendHXMSGroup", 18},
  };
  for (auto [name, slot] : last_slot) {
    SCOPED_TRACE(name);
    const InterfaceDesc* d = zq::disp::find_description(name);
    ASSERT_NE(d, nullptr);
    // Checked first because methods[method_count - 1] would index far out of range when the count
    // is zero.
    ASSERT_GT(d->method_count, 0u);
    EXPECT_EQ(described_slot(name, d->methods[d->method_count - 1].name), slot);
  }
}

TEST(TrendInterfaces, RegisteredByIidAndNameWithDispatchIdsInSlotOrder) {
  for (const char* name : kInterfaces) {
    SCOPED_TRACE(name);
    const InterfaceDesc* d = zq::disp::find_description(name);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, name);
    // Lookup by IID must return the very object found by name: one description registered under
    // both keys, not two copies.
    EXPECT_EQ(zq::disp::find_description(d->iid), d);
    // With no described base, described_slot starts every interface at 7 and dispids map to slots
    // as dispid + 6.
    EXPECT_EQ(d->base, nullptr);  // every one derives from IDispatch directly
    std::set<std::string> names;
    for (size_t i = 0; i < d->method_count; ++i) {
      const MethodDesc& m = d->methods[i];
      // Dispatch ids are 1-based and follow slot order: the method at index i answers to i + 1.
      EXPECT_EQ(m.dispid, static_cast<DISPID>(i + 1)) << m.name;
      // Every member is described as a plain method, so none is reached through a property get or
      // put.
      EXPECT_EQ(m.member, zq::disp::Member::method) << m.name;
      // Names are unique without case, or GetIDsOfNames would hide one.
      std::string lower(m.name);
      // The cast to unsigned char keeps tolower defined for characters with the high bit set.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // insert reports false when the lowered name is already present, which is the duplicate this
      // guards against.
      EXPECT_TRUE(names.insert(lower).second) << m.name;
    }
  }
}

TEST(TrendInterfaces, ParameterKindsAndDirections) {
  using zq::disp::Dir;
  using zq::disp::Kind;
  // One expected parameter: zero-based position in the method's parameter list, direction, kind,
  // and for interface parameters the IID of the interface it carries.
  struct Param {
    const char* itf;
    const char* method;
    size_t index;
    Dir dir;
    Kind kind;
    const GUID* itf_iid;  // Kind::Interface only
  };
  const Param params[] = {
      {"IZqDuvorAravor", "AddControlSystem", 1, Dir::out, Kind::Interface, &IZqTrendControlSystem::iid},
      {"IZqDuvorAravor", "RemoveHDAServer", 0, Dir::in, Kind::Interface, &IZqTrendHDAServer::iid},
      {"IZqDuvorAravor", "DecRefCount", 0, Dir::out, Kind::Int, nullptr},
      {"IZqTrendControlSystem", "CheckOutTheNextTBTIndex", 2, Dir::inout, Kind::Int, nullptr},
      {"IZqTrendControlSystem", "ErrorLogging", 0, Dir::in, Kind::UI2, nullptr},
      {"IZqTrendControlSystem", "ErrorLogging", 1, Dir::in, Kind::I4, nullptr},
      {"IZqTrendControlSystem", "GetTBTPersistenceMark", 0, Dir::out, Kind::R4, nullptr},
      {"IZqTrendControlSystem", "GetLocale", 0, Dir::out, Kind::UI4, nullptr},
      {"IZqTrendControlSystem", "AddEBDataStreaming", 8, Dir::out, Kind::Unknown, nullptr},
      {"IZqTrendControlSystem", "RemoveInactiveItemFromTrendGroup", 3, Dir::in, Kind::Interface,
       &IZqTrendUserGroup::iid},
      {"IZqTrendUserGroup", "AddItem", 8, Dir::in, Kind::UI4, nullptr},
      {"IZqTrendUserGroup", "AddItem", 11, Dir::out, Kind::Interface, &IZqTrendItem::iid},
      {"IZqTrendTBDataStreaming", "DoTBDS", 1, Dir::inout, Kind::I4, nullptr},
      {"IZqTrendHDAServer", "OpenTrendDataFile", 5, Dir::out, Kind::I4, nullptr},
      {"IZqTrendHDAServer", "OpenTrendDataFile", 6, Dir::in, Kind::UI4, nullptr},
      {"IZqTrendHDAServer", "ReadDataSets", 2, Dir::inout, Kind::Int, nullptr},
      {"IZqTrendHDAServer", "ReadDataSets", 4, Dir::out, Kind::Date, nullptr},
      {"IZqTrendHDAServer", "ReadDataSetsCurvex", 1, Dir::out, Kind::Variant, nullptr},
      {"IZqTrendHDAServer", "ClipTBDSFile", 8, Dir::inout, Kind::Bstr, nullptr},
      {"IZqTrendWkTOGroup", "InsertItem", 3, Dir::out, Kind::I4, nullptr},
      {"IZqTrendWkTOGroup", "InsertItem", 4, Dir::in, Kind::Interface, &IZqTrendItem::iid},
  };
  // Each row is looked up by name, then its parameter is compared field by field, and the trace
  // includes the parameter index.
  for (const Param& p : params) {
    SCOPED_TRACE(std::string(p.itf) + "::" + p.method + " #" + std::to_string(p.index));
    const InterfaceDesc* d = zq::disp::find_description(p.itf);
    ASSERT_NE(d, nullptr);
    // find_method takes a UTF-16 name, so the ASCII name is widened unit by unit. The temporary
    // string lives until the end of this statement, which is enough because the result points into
    // the description.
    const MethodDesc* m = zq::disp::find_method(*d, std::u16string(p.method, p.method + std::strlen(p.method)).c_str());
    ASSERT_NE(m, nullptr);
    // Stops the row before params is indexed past the method's parameter count.
    ASSERT_LT(p.index, m->param_count);
    EXPECT_EQ(m->params[p.index].dir, p.dir);
    EXPECT_EQ(m->params[p.index].kind, p.kind);
    // itf is a function returning the referenced interface's description. Besides the IID, the
    // referenced interface must itself be dual.
    if (p.itf_iid) {
      ASSERT_NE(m->params[p.index].itf, nullptr);
      EXPECT_EQ(*m->params[p.index].itf().iid, *p.itf_iid);
      EXPECT_TRUE(m->params[p.index].itf().dual);
    }
  }
}

// Equality of the two sets fails both for a member wrongly marked in-process-only and for a listed
// member that is remotable.
TEST(TrendInterfaces, OnlyTheRingViewMembersAreInProcessOnly) {
  const std::set<std::string> expected = {
      "IZqTrendMZ9Group::PreStartTrend",
      "IZqTrendMZ9Group::CheckTBTBufferConsistency",
      "IZqTrendWkTOGroup::PreStartTrend",
      "IZqTrendWkTOGroup::CheckTBTBufferConsistency",
      "IZqTrendHXMSGroup::PreStartTrend",
      "IZqTrendHXMSGroup::CheckTBTBufferConsistency",
      "IZqTrendTBDataStreaming::SetTBTBufferInTBDS",
  };
  // Collected over all eleven interfaces as "Interface::Method", the same form as the expected
  // entries.
  std::set<std::string> found;
  for (const char* name : kInterfaces) {
    const InterfaceDesc* d = zq::disp::find_description(name);
    ASSERT_NE(d, nullptr) << name;
    for (size_t i = 0; i < d->method_count; ++i)
      if (!zq::disp::is_remotable(d->methods[i])) found.insert(std::string(name) + "::" + d->methods[i].name);
  }
  EXPECT_EQ(found, expected);
}

TEST(TrendInterfaces, ClassesAndAllIdsAreDistinct) {
  // Event interface ids, the service's AppID and the two base interface ids start the list.
  // Interface IIDs and class CLSIDs are appended below, so any clash among all of them is caught.
  std::vector<GUID> ids = {
      DIID__IZqTrendControlSystemEvents,
      DIID__IZqTrendUserGroupEvents,
      DIID__IZqTrendItemEvents,
      DIID__IZqTrendTBDataStreamingEvents,
      DIID__IZqTrendHDAServerEvents,
      DIID__IZqTrendMZ9GroupEvents,
      DIID__IZqTrendWkTOGroupEvents,
      DIID__IZqTrendHXMSGroupEvents,
      APPID_ZoltraService,
      IID_IUnknown,
      IID_IDispatch,
  };
  for (const char* name : kInterfaces) ids.push_back(zq::disp::find_description(name)->iid);
  // Each class contributes its CLSID and must follow the naming rules checked below.
  for (const zq::TrendClass& c : zq::trend_classes) {
    SCOPED_TRACE(c.coclass);
    ids.push_back(*c.clsid);
    // For module "ZoltraItem" and coclass "ZqTrendItem", the ProgID is "ZoltraItem.ZqTrendItem.1"
    // and the version-independent ProgID is "ZoltraItem.ZqTrendItem", the name the item test
    // resolves.
    const std::string stem = std::string(c.module) + "." + c.coclass;
    EXPECT_EQ(c.progid, stem + ".1");
    EXPECT_EQ(c.vi_progid, stem);
    EXPECT_EQ(c.class_name, std::string(c.coclass) + " Class");
    EXPECT_NE(zq::disp::find_description(c.default_interface), nullptr);
    // An AppID is present exactly for classes of the ZoltraService module and absent for every
    // other module.
    EXPECT_EQ(c.appid != nullptr, std::string(c.module) == "ZoltraService");
  }
  // Pins the class table at nine entries, so an added or dropped class needs this count changed.
  EXPECT_EQ(std::size(zq::trend_classes), 9u);
  // Every pair is compared once, and the message gives both indices into ids.
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_FALSE(ids[i] == ids[j]) << i << " and " << j;
}

// A second module describing the same interface: unloading the first one
// must leave the interface findable.
TEST(TrendInterfaces, DescriptionSurvivesTheFirstModuleThatRegisteredIt) {
  // The copy is a distinct object with the same IID and name, standing for a second module's
  // registration.
  const InterfaceDesc& original = IZqTrendItem::description();
  const InterfaceDesc copy = original;  // what another module's registration holds
  // While the original is registered, lookups keep returning it even though the copy was
  // registered later.
  zq::disp::register_description(copy);
  EXPECT_EQ(zq::disp::find_description(IZqTrendItem::iid), &original);
  // Removing the original must leave the copy reachable under both keys, by IID and by name.
  zq::disp::unregister_description(original);
  EXPECT_EQ(zq::disp::find_description(IZqTrendItem::iid), &copy);
  EXPECT_EQ(zq::disp::find_description("IZqTrendItem"), &copy);
  // Restores the original and removes the copy, leaving the registry as the later tests expect.
  zq::disp::register_description(original);
  zq::disp::unregister_description(copy);
  EXPECT_EQ(zq::disp::find_description(IZqTrendItem::iid), &original);
}

// The second interfaces of the control system and the history server are
// separate duals: a class lists both and each answers through its own
// IDispatch (the class's IDispatch is the first listed).
class SeparatorHolder final : public zq::Object<SeparatorHolder, IZqTrendControlSystem2, IZqTrendHDAServer2> {
 public:
  // A null BSTR is stored as empty. SysStringLen keeps any embedded zero units, which a plain copy
  // up to the terminator would drop.
  HRESULT SetNameSeparator(BSTR s) override {
    sep_ = s ? std::u16string(s, SysStringLen(s)) : std::u16string();
    return S_OK;
  }
  // The returned BSTR is newly allocated and belongs to the caller, who frees it with
  // SysFreeString.
  HRESULT GetNameSeparator(BSTR* out) override {
    if (!out) return E_INVALIDARG;
    *out = SysAllocStringLen(sep_.data(), static_cast<UINT>(sep_.size()));
    return S_OK;
  }
  // Shared by both interfaces, so a value set through one can be read through the other.
  std::u16string sep_;
};

TEST(TrendInterfaces, SecondInterfacesAreSeparateDuals) {
  zq::ComPtr<IZqTrendControlSystem2> cs2;
  // Created without an outer object and asked for IZqTrendControlSystem2.
  ASSERT_EQ(zq::create_instance<SeparatorHolder>(nullptr, IZqTrendControlSystem2::iid, cs2.put_void()), S_OK);
  zq::ComPtr<IZqTrendHDAServer2> hda2;
  // The second dual is reached on the same object by QueryInterface.
  ASSERT_EQ(cs2.as(hda2), S_OK);
  zq::ComPtr<IDispatch> disp;
  ASSERT_EQ(cs2.as(disp), S_OK);
  // The object's IDispatch is the IZqTrendControlSystem2 pointer itself, because that interface is
  // listed first.
  EXPECT_EQ(static_cast<void*>(disp.get()), static_cast<void*>(cs2.get()));

  // GetIDsOfNames takes a non-const name array, but it only reads the name.
  LPOLESTR name = const_cast<LPOLESTR>(u"GetNameSeparator");
  DISPID id = 0;
  // Resolved against IZqTrendHDAServer2's own description, where GetNameSeparator is the second
  // method and so has dispid 2.
  ASSERT_EQ(hda2->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  VARIANT arg;
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u";");
  // The fields are argument array, named-argument ids, argument count and named-argument count.
  DISPPARAMS put{&arg, nullptr, 1, 0};
  // Dispid 1 through IZqTrendControlSystem2 is its first method, SetNameSeparator, which stores
  // ";" in sep_.
  EXPECT_EQ(cs2->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &put, nullptr, nullptr, nullptr), S_OK);
  // Frees the BSTR allocated for the argument once the call has returned.
  VariantClear(&arg);
  BSTR got = nullptr;  // an [out] parameter, passed by reference
  VARIANT ref;
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &got;
  DISPPARAMS get{&ref, nullptr, 1, 0};
  // Invoking through the other dual reads back what the first one stored, showing both dispatch
  // tables reach the same object state.
  EXPECT_EQ(hda2->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &get, nullptr, nullptr, nullptr), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::u16string(got), u";");
  // The callee allocated this string, so the test frees it.
  SysFreeString(got);
}

// ---------------------------------------------------------------------------
// Unsigned parameter kinds through IDispatch.
#define ZQ_ITF_IUnsignedProbe(X)                                  \
  X(method, Put, 1, (in, USHORT, wSeverity), (in, ULONG, dwMask)) \
  X(method, Get, 2, (out, USHORT, pwSeverity), (out, ULONG, pdwMask))
// Declares IUnsignedProbe from the member list above: Put as dispid 1 with two in parameters, Get
// as dispid 2 with two out parameters.
ZQ_DISP_INTERFACE(IUnsignedProbe, "{5D0C2F4B-9A61-4E0B-B7C3-2E8F1A6D4C90}", ZQ_ITF_IUnsignedProbe)

class UnsignedProbe final : public zq::Object<UnsignedProbe, IUnsignedProbe> {
 public:
  // Keeps both values so the test can see what Invoke converted them to.
  HRESULT Put(USHORT w, ULONG dw) override {
    w_ = w;
    dw_ = dw;
    return S_OK;
  }
  // Either pointer being null refuses the whole call with E_POINTER.
  HRESULT Get(USHORT* w, ULONG* dw) override {
    if (!w || !dw) return E_POINTER;
    *w = w_;
    *dw = dw_;
    return S_OK;
  }
  // Public so the test can read and seed them directly through the implementation pointer.
  USHORT w_ = 0;
  ULONG dw_ = 0;
};

TEST(TrendInterfaces, UnsignedKindsThroughInvoke) {
  zq::ComPtr<IUnsignedProbe> probe;
  ASSERT_EQ(zq::create_instance<UnsignedProbe>(nullptr, IUnsignedProbe::iid, probe.put_void()), S_OK);
  // Valid because UnsignedProbe derives from IUnsignedProbe, and it lets the test inspect the
  // stored fields.
  auto* obj = static_cast<UnsignedProbe*>(probe.get());

  // By value from VT_I4, and by reference as VT_UI2 / VT_UI4.
  USHORT w = 65535;
  // rgvarg holds arguments in reverse order, so args[1] is the first parameter (the USHORT) and
  // args[0] the second (the ULONG).
  VARIANT args[2];
  args[1].vt = VT_I4;
  // 60000 fits a USHORT, whose maximum is 65535, so the VT_I4 value is converted without overflow.
  args[1].lVal = 60000;
  args[0].vt = VT_I4;
  args[0].lVal = 7;
  DISPPARAMS dp{args, nullptr, 2, 0};
  EXPECT_EQ(probe->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(obj->w_, 60000);
  EXPECT_EQ(obj->dw_, 7u);
  ULONG dw = 0xFFFFFFF0u;
  // Typed references are read through their pointers: 65535 and 0xFFFFFFF0 are the largest-range
  // values of each unsigned kind reached this way.
  args[1].vt = VT_BYREF | VT_UI2;
  args[1].byref = &w;
  args[0].vt = VT_BYREF | VT_UI4;
  args[0].byref = &dw;
  EXPECT_EQ(probe->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(obj->w_, 65535);
  EXPECT_EQ(obj->dw_, 0xFFFFFFF0u);

  // A negative value does not fit an unsigned parameter.
  args[1].vt = VT_I4;
  // -1 cannot become a USHORT, so Invoke must refuse rather than wrap it to 65535.
  args[1].lVal = -1;
  args[0].vt = VT_I4;
  args[0].lVal = 1;
  // A value that is not a valid argument index, so the check below shows that Invoke wrote the
  // index.
  UINT arg_err = 99;
  EXPECT_EQ(probe->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, &arg_err), DISP_E_OVERFLOW);
  // The error index counts into rgvarg, so 1 points at args[1], the USHORT parameter.
  EXPECT_EQ(arg_err, 1u);
  // Put was not called: the value from the earlier successful call is still there.
  EXPECT_EQ(obj->w_, 65535);

  // Out through typed references and through a by-reference VARIANT.
  obj->w_ = 513;
  // 3000000000 exceeds the largest LONG, so it survives only if Get's ULONG is returned as
  // unsigned.
  obj->dw_ = 3000000000u;
  USHORT w_out = 0;
  VARIANT dw_out;
  // Starts the by-reference VARIANT as VT_EMPTY, so whatever Invoke writes replaces a clean value.
  VariantInit(&dw_out);
  args[1].vt = VT_BYREF | VT_UI2;
  args[1].byref = &w_out;
  // A by-reference VARIANT has no type of its own, so the out value must arrive typed from the
  // parameter's kind.
  args[0].vt = VT_BYREF | VT_VARIANT;
  args[0].pvarVal = &dw_out;
  EXPECT_EQ(probe->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(w_out, 513);
  // The ULONG parameter comes back as VT_UI4, not as a signed type.
  EXPECT_EQ(dw_out.vt, VT_UI4);
  EXPECT_EQ(dw_out.ulVal, 3000000000u);
}

}  // namespace
