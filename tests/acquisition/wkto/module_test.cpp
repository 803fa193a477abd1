// The module ZoltraWkGroup's class: its registration, error objects and event
// connection point, and the argument checks of the tag-based family's own
// methods before the group sees them.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/IZqTrendHXMSGroup.h"
#include "interfaces/IZqTrendWkTOGroup.h"
#include "interfaces/classes.h"
#include "platform/sync/clock.h"
#include "platform/text/resources.h"
#include "server/messages/messages.h"
#include "tests/testlib/com_helpers.h"

namespace {

using zq::ComPtr;

class WkModule : public ::testing::Test {
 protected:
  void SetUp() override {
    zq::clock_set_manual();
    zq::set_resource_instance(zq_messages_module());
    std::string why;
    module_ = zqtest::load_and_register("ZoltraWkGroup", &why);
    ASSERT_NE(module_, nullptr) << why;
    ASSERT_EQ(CoCreateInstance(CLSID_ZqTrendWkTOGroup, nullptr, 0x17, IID_IZqTrendWkTOGroup, g.put_void()), S_OK);
  }
  void TearDown() override {
    if (g) g->Shutdown();
    g.reset();
    if (module_) FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
  ComPtr<IZqTrendWkTOGroup> g;
};

TEST_F(WkModule, ErrorObjectsAndTheConnectionPointAreTheTagFamilys) {
  for (const char16_t* progid : {u"ZoltraWkGroup.ZqTrendWkTOGroup.1", u"ZoltraWkGroup.ZqTrendWkTOGroup"}) {
    CLSID by_progid{};
    EXPECT_EQ(CLSIDFromProgID(progid, &by_progid), S_OK);
    EXPECT_EQ(by_progid, CLSID_ZqTrendWkTOGroup);
  }
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(g->QueryInterface(IID_ISupportErrorInfo, sei.put_void()), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendWkTOGroup), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IZqTrendHXMSGroup), S_FALSE);
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(g->QueryInterface(IID_IConnectionPointContainer, cpc.put_void()), S_OK);
  ComPtr<IConnectionPoint> cp;
  EXPECT_EQ(cpc->FindConnectionPoint(DIID__IZqTrendWkTOGroupEvents, cp.put()), S_OK);
  EXPECT_EQ(cpc->FindConnectionPoint(DIID__IZqTrendHXMSGroupEvents, cp.put()), CONNECT_E_NOCONNECTION);
}

TEST_F(WkModule, DriveTypeIsCheckedBeforeTheGroupAndKeptAsAFlag) {
  // The group itself would answer E_POINTER: the class refuses first, with
  // an error object.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(g->GetDriveType(nullptr), E_INVALIDARG);
  ComPtr<IErrorInfo> info;
  EXPECT_EQ(GetErrorInfo(0, info.put()), S_OK);
  EXPECT_TRUE(info);

  LONG use_type2 = -1;
  ASSERT_EQ(g->GetDriveType(&use_type2), S_OK);
  EXPECT_EQ(use_type2, 1);  // a new group uses drive type 2
  ASSERT_EQ(g->SetDriveType(0), S_OK);
  ASSERT_EQ(g->GetDriveType(&use_type2), S_OK);
  EXPECT_EQ(use_type2, 0);
  ASSERT_EQ(g->SetDriveType(5), S_OK);
  ASSERT_EQ(g->GetDriveType(&use_type2), S_OK);
  EXPECT_EQ(use_type2, 1);
}

}  // namespace
