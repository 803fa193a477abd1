// Class ids, ProgIDs and descriptions of the trend side's coclasses, and the
// AppID of the trend server program. A module exports its class with them:
//
//   ZQ_COM_MODULE(zq::module_class<CZqTrendItem>(CLSID_ZqTrendItem, CLASSNAME_ZqTrendItem,
//                                                 PROGID_ZqTrendItem, VIPROGID_ZqTrendItem))
//
// zq::trend_classes lists every coclass with its module and default interface.
#pragma once

#include "platform/com/com.h"

// Trend server: a local server (the program ZoltraService).
inline constexpr CLSID CLSID_ZqDuvorAravor = zq::guid("{3E8E67DA-0399-4614-AA1D-002184D91638}");
// Only the local server's row in zq::trend_classes points at this AppID. Every in-process row
// there carries a null appid instead.
inline constexpr GUID APPID_ZoltraService = zq::guid("{16382844-14C6-4094-88C2-A213C922AE93}");
// The three names follow one pattern for every coclass here. The class name is the coclass plus "
// Class". The ProgID is module, dot, coclass, then ".1". The version-independent ProgID is the
// same without the ".1".
inline constexpr char CLASSNAME_ZqDuvorAravor[] = "ZqDuvorAravor Class";
inline constexpr char PROGID_ZqDuvorAravor[] = "ZoltraService.ZqDuvorAravor.1";
inline constexpr char VIPROGID_ZqDuvorAravor[] = "ZoltraService.ZqDuvorAravor";

// In-process servers (apartment threaded).
inline constexpr CLSID CLSID_ZqTrendControlSystem = zq::guid("{FC3912BC-660F-4CF1-9348-2DFB002609D5}");
// Like the classes below, it gives its module as the first part of the ProgID (ZoltraControl),
// which matches the module column of its zq::trend_classes row.
inline constexpr char CLASSNAME_ZqTrendControlSystem[] = "ZqTrendControlSystem Class";
inline constexpr char PROGID_ZqTrendControlSystem[] = "ZoltraControl.ZqTrendControlSystem.1";
inline constexpr char VIPROGID_ZqTrendControlSystem[] = "ZoltraControl.ZqTrendControlSystem";

inline constexpr CLSID CLSID_ZqTrendUserGroup = zq::guid("{328849B4-DA35-4727-971F-9C10BCBAA968}");
inline constexpr char CLASSNAME_ZqTrendUserGroup[] = "ZqTrendUserGroup Class";
inline constexpr char PROGID_ZqTrendUserGroup[] = "ZoltraUserGroup.ZqTrendUserGroup.1";
inline constexpr char VIPROGID_ZqTrendUserGroup[] = "ZoltraUserGroup.ZqTrendUserGroup";

inline constexpr CLSID CLSID_ZqTrendItem = zq::guid("{3135CF45-7482-43B2-BAF3-01FA50EF73A6}");
inline constexpr char CLASSNAME_ZqTrendItem[] = "ZqTrendItem Class";
inline constexpr char PROGID_ZqTrendItem[] = "ZoltraItem.ZqTrendItem.1";
inline constexpr char VIPROGID_ZqTrendItem[] = "ZoltraItem.ZqTrendItem";

inline constexpr CLSID CLSID_ZqTrendTBDataStreaming = zq::guid("{860AF049-5B31-4926-823F-DD99A6167DB3}");
inline constexpr char CLASSNAME_ZqTrendTBDataStreaming[] = "ZqTrendTBDataStreaming Class";
inline constexpr char PROGID_ZqTrendTBDataStreaming[] = "ZoltraStream.ZqTrendTBDataStreaming.1";
inline constexpr char VIPROGID_ZqTrendTBDataStreaming[] = "ZoltraStream.ZqTrendTBDataStreaming";

// The table lists IZqTrendHDAServer as this class's default interface. Its IZqTrendHDAServer2 is
// asked for with QueryInterface on the same object.
inline constexpr CLSID CLSID_ZqTrendHDAServer = zq::guid("{3FFBB7F4-4AB9-494E-A0C8-AA81AEB67E25}");
inline constexpr char CLASSNAME_ZqTrendHDAServer[] = "ZqTrendHDAServer Class";
inline constexpr char PROGID_ZqTrendHDAServer[] = "ZoltraHistory.ZqTrendHDAServer.1";
inline constexpr char VIPROGID_ZqTrendHDAServer[] = "ZoltraHistory.ZqTrendHDAServer";

// This class and the next two each sit in a module of their own (ZoltraMzGroup, ZoltraWkGroup,
// ZoltraHxGroup), as both the first parts of their ProgIDs and the table's module column show.
inline constexpr CLSID CLSID_ZqTrendMZ9Group = zq::guid("{C75FD505-3CB9-4CB7-90F8-BE9F91BADCB7}");
inline constexpr char CLASSNAME_ZqTrendMZ9Group[] = "ZqTrendMZ9Group Class";
inline constexpr char PROGID_ZqTrendMZ9Group[] = "ZoltraMzGroup.ZqTrendMZ9Group.1";
inline constexpr char VIPROGID_ZqTrendMZ9Group[] = "ZoltraMzGroup.ZqTrendMZ9Group";

inline constexpr CLSID CLSID_ZqTrendWkTOGroup = zq::guid("{B1626D9A-6986-4AEE-8E37-4DF46984AA36}");
inline constexpr char CLASSNAME_ZqTrendWkTOGroup[] = "ZqTrendWkTOGroup Class";
inline constexpr char PROGID_ZqTrendWkTOGroup[] = "ZoltraWkGroup.ZqTrendWkTOGroup.1";
inline constexpr char VIPROGID_ZqTrendWkTOGroup[] = "ZoltraWkGroup.ZqTrendWkTOGroup";

inline constexpr CLSID CLSID_ZqTrendHXMSGroup = zq::guid("{E15FEF8C-DF30-4B3C-8FD1-CA9D7489E8F8}");
inline constexpr char CLASSNAME_ZqTrendHXMSGroup[] = "ZqTrendHXMSGroup Class";
inline constexpr char PROGID_ZqTrendHXMSGroup[] = "ZoltraHxGroup.ZqTrendHXMSGroup.1";
inline constexpr char VIPROGID_ZqTrendHXMSGroup[] = "ZoltraHxGroup.ZqTrendHXMSGroup";

namespace zq {

// Each row describes one coclass and holds only pointers to the namespace-scope constants above.
// Those constants have static storage, so a row stays valid for the whole program and the array
// can be constexpr.
struct TrendClass {
  const char* coclass;  // "ZqTrendItem"
  const char* module;   // the deliverable that serves it, "ZoltraItem"
  const CLSID* clsid;
  const char* class_name;         // "ZqTrendItem Class"
  const char* progid;             // "ZoltraItem.ZqTrendItem.1"
  const char* vi_progid;          // "ZoltraItem.ZqTrendItem"
  const char* default_interface;  // "IZqTrendItem" (zq::disp::find_description finds it by this name)
  const GUID* appid;              // the local server's AppID; null for in-process classes
};

// Pastes the coclass name onto CLSID_, CLASSNAME_, PROGID_ and VIPROGID_. A coclass can therefore
// be listed only after all four constants exist under exactly those names, or the table fails to
// compile. #name gives the coclass string, so ZqTrendItem becomes "ZqTrendItem".
#define ZQ_TREND_CLASS(mod, name, itf, appid) \
  TrendClass { #name, mod, &CLSID_##name, CLASSNAME_##name, PROGID_##name, VIPROGID_##name, itf, appid }

// Nine rows in declaration order: the local server first, as the only row with an AppID, then the
// eight in-process classes. A default_interface string that differs from the name given to
// ZQ_DISP_INTERFACE would not be found by a name lookup with find_description.
inline constexpr TrendClass trend_classes[] = {
    ZQ_TREND_CLASS("ZoltraService", ZqDuvorAravor, "IZqDuvorAravor", &APPID_ZoltraService),
    ZQ_TREND_CLASS("ZoltraControl", ZqTrendControlSystem, "IZqTrendControlSystem", nullptr),
    ZQ_TREND_CLASS("ZoltraUserGroup", ZqTrendUserGroup, "IZqTrendUserGroup", nullptr),
    ZQ_TREND_CLASS("ZoltraItem", ZqTrendItem, "IZqTrendItem", nullptr),
    ZQ_TREND_CLASS("ZoltraStream", ZqTrendTBDataStreaming, "IZqTrendTBDataStreaming", nullptr),
    ZQ_TREND_CLASS("ZoltraHistory", ZqTrendHDAServer, "IZqTrendHDAServer", nullptr),
    ZQ_TREND_CLASS("ZoltraMzGroup", ZqTrendMZ9Group, "IZqTrendMZ9Group", nullptr),
    ZQ_TREND_CLASS("ZoltraWkGroup", ZqTrendWkTOGroup, "IZqTrendWkTOGroup", nullptr),
    ZQ_TREND_CLASS("ZoltraHxGroup", ZqTrendHXMSGroup, "IZqTrendHXMSGroup", nullptr),
};

#undef ZQ_TREND_CLASS

}  // namespace zq
