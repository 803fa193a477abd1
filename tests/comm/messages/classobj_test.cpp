// The class object registry, class definitions, the device identity table,
// explicit revision lists, the structure-size checks against the shipped
// attribute definition files and the object-attribute layer's start and stop.
#include "comm/messages/classobj.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "comm/core/asalloc.h"
#include "comm/core/asinit.h"
#include "comm/core/claparams.h"
#include "comm/core/classrev.h"
#include "comm/messages/adf.h"
#include "comm/messages/attroverride.h"
#include "comm/messages/attrtable.h"
#include "comm/messages/classdefs.h"
#include "tests/comm/core/commlog.h"
#include "tests/comm/messages/adftest.h"

namespace {

class ClassObjects : public commlog::Fixture {
 protected:
  void SetUp() override {
    commlog::Fixture::SetUp();
    // The revisions and special entries of a test before, in the same process.
    zc::reset_special_class_table_for_test();
    zc::clear_special_tables_for_test();
    adftest::use_shipped();
  }
  void TearDown() override {
    oa_ClearClassObjectRegistry();
    oa_ClearExplicitRevisionList();
    as_ResetRegisteredClasses();
    zc::reset_identity();
    commlog::Fixture::TearDown();
  }
};

std::string missing_line(uint16_t classId, uint16_t revision) {
  char line[128];
  std::snprintf(line, sizeof line, "CIP %03d Revision %d ADF Template is Missing", classId, revision);
  return line;
}

std::string size_error(const std::string& what, int templ, int table) {
  std::string head = "Error - " + what + ":";
  if (head.size() < 35) head.resize(35, ' ');
  return head + " OA Structure Template " + std::to_string(templ) + " - OALIB Table " + std::to_string(table);
}

void builder_a(uint8_t*, uint8_t*, uint16_t) {}
void strings_a(uint16_t, uint8_t*, uint8_t**, uint8_t**, const uint16_t**, uint16_t*) {}
void strings_b(uint16_t, uint8_t*, uint8_t**, uint8_t**, const uint16_t**, uint16_t*) {}

TEST_F(ClassObjects, RegistryKeepsTheFirstRecord) {
  EXPECT_EQ(oa_RegisterClass(0x300, 16, 10, builder_a), 0);
  EXPECT_EQ(oa_RegisterClass(0x300, 99, 99, nullptr), 0x300);
  uint16_t cs = 0, is = 0;
  EXPECT_EQ(oa_GetClassStructureSizes(0x300, &cs, &is), 0);
  EXPECT_EQ(cs, 10);
  EXPECT_EQ(is, 16);
  EXPECT_EQ(oa_SetStringAttributeFunction(0x300, strings_a), 0);
  EXPECT_EQ(oa_SetStringAttributeFunction(0x300, strings_b), 1);
  EXPECT_EQ(oa_FindClassObject(0x300)->strings, strings_a);
  EXPECT_EQ(oa_SetStringAttributeFunction(0x301, strings_a), 1) << "no record";
  EXPECT_EQ(oa_BuildDefaultInstance(0x301, 0, nullptr, nullptr), 1);
  EXPECT_EQ(oa_GetClassObjectIndex(0x301), kClassObjectRows);
}

TEST_F(ClassObjects, FullRegistryRefusesAndKeepsFinding) {
  for (uint16_t c = 1; c <= kClassObjectRows; ++c) ASSERT_EQ(oa_RegisterClass(c, 1, 1, nullptr), 0);
  EXPECT_EQ(oa_RegisterClass(5000, 1, 1, nullptr), 65535);
  for (uint16_t c = 1; c <= kClassObjectRows; ++c) ASSERT_NE(oa_FindClassObject(c), nullptr) << c;
  EXPECT_EQ(oa_FindClassObject(5000), nullptr);
}

TEST_F(ClassObjects, DeviceEntries) {
  uint16_t type = 0, code = 0;
  const char* name = nullptr;
  const uint16_t* list = nullptr;
  oa_GetDeviceEntry("No Such Device", &type, &code, &name, nullptr, nullptr, &list);
  EXPECT_STREQ(name, "Zoltra Default Controller");
  EXPECT_EQ(list, oa_GetACObjectList());
  EXPECT_EQ(list[0], 64);
  oa_GetDeviceEntry("QLR", nullptr, nullptr, &name, nullptr, nullptr, &list);
  EXPECT_EQ(list[0], 4);
  oa_DisplayDeviceTable();
  EXPECT_EQ(commlog::count("DuvorAravor     Duvor Aravor Trend Server        0x000e  0x0004     64"), 1) << log();
}

TEST_F(ClassObjects, ExplicitRevisionLists) {
  std::vector<uint16_t> list(1 + 2 * 256, 0);
  list[0] = 255;
  for (uint16_t i = 0; i < 255; ++i) {
    list[1 + 2 * i] = static_cast<uint16_t>(3000 + i);
    list[2 + 2 * i] = 1;
  }
  list[1] = 0x6B;  // a class of the special revision table
  list[2] = 2;
  EXPECT_EQ(oa_SetExplicitRevisionList(list.data()), 0);
  EXPECT_EQ(as_GetCIPClassRevision(0x6B, 1), 2);
  EXPECT_EQ(commlog::count("Explicitly Loading Revision Table..."), 1);
  const uint16_t* objects = nullptr;
  oa_GetDeviceEntry("Default", nullptr, nullptr, nullptr, nullptr, nullptr, &objects);
  EXPECT_EQ(objects[0], 255);
  EXPECT_EQ(objects[1], 0x6B);
  list[0] = 256;
  EXPECT_EQ(oa_SetExplicitRevisionList(list.data()), 65535);
  EXPECT_EQ(oa_SetExplicitRevisionList(nullptr), 0);
}

TEST_F(ClassObjects, EmptyExplicitListRegistersOnDemand) {
  const uint16_t none[] = {0};
  ASSERT_EQ(oa_SetExplicitRevisionList(none), 0);
  EXPECT_EQ(oa_RegisterACObjectList(), 0u);
  EXPECT_EQ(oa_GetClassObjectCount(), 1);
  EXPECT_TRUE(oa_isClassObjectRegistered(1));
  // The check arms the lazy registration: a class registers when its file loads.
  oa_VerifyClassObjectTables(nullptr);
  clear_log();
  EXPECT_NE(ap_GetCAIA(0xB2, 0), nullptr);
  EXPECT_TRUE(oa_isClassObjectRegistered(0xB2));
  EXPECT_EQ(commlog::count("Registering Object in OA"), 1);
  ap_GetCAIA(0xB2, 0);
  oa_RegisterClassObject(0xB2);
  EXPECT_EQ(commlog::count("Registering Object in OA"), 1) << "once";
}

TEST_F(ClassObjects, SizeChecksAgainstTheShippedFiles) {
  EXPECT_EQ(oa_RegisterACObjectList(), 0u);
  EXPECT_EQ(oa_GetClassObjectCount(), 64) << "the AC list without 0xC1, with the identity class";
  clear_log();
  oa_VerifyClassObjectTables(nullptr);
  EXPECT_EQ(commlog::count("Error - "), 0) << log();
  // The registered classes with a shipped file.
  const uint16_t shipped[] = {0x01, 0x02, 0x06, 0x43, 0x69, 0x6A, 0x6B, 0x6C,  0x6E, 0x72,
                              0x7E, 0x7F, 0x8E, 0xAC, 0xB1, 0xB2, 0xF5, 0x32B, 0x36A};
  for (uint16_t c : shipped) {
    EXPECT_EQ(commlog::count(missing_line(c, as_GetCIPClassRevision(c, 1))), 0) << c;
  }
  EXPECT_EQ(commlog::count("CIP 104 Revision 5 ADF Template is Missing. CA & IA TableSize is 0!"), 1) << log();
  EXPECT_EQ(commlog::count("ADF Template is Missing"), 64 - int(std::size(shipped)));
}

TEST_F(ClassObjects, TooSmallTemplatesAreReported) {
  ASSERT_EQ(oa_RegisterClass(0xB2, 20, 4, nullptr), 0);
  EXPECT_EQ(oa_VerifyClassObjectTable(nullptr, 0xB2), 2);
  // The class is named by its definition file's registered name.
  EXPECT_EQ(commlog::count(size_error("Trend Object Class", 4, 10)), 1) << log();
  EXPECT_EQ(commlog::count(size_error("Trend Object Instance", 20, 29)), 1);
  ASSERT_EQ(oa_RegisterClass(0x300, 1, 1, nullptr), 0);
  adftest::use_own();
  adftest::write("CIP768r03v01.ADF", adftest::header() + "\"A\" BITS32 1 END 1 NS 0\n.ENDIA\n.ENDCA\n");
  EXPECT_EQ(oa_VerifyClassObjectTable(nullptr, 0x300), 1);
  EXPECT_EQ(commlog::count(size_error("CIP Class Object 768 Instance", 1, 4)), 1) << log();
}

TEST_F(ClassObjects, ClassDefinitionsByRevision) {
  struct Case {
    uint16_t classId, revision, instanceSize;
    std::vector<uint16_t> strings;
  } cases[] = {
      {0xB1, 3, 387, {2}}, {0xB1, 4, 3430, {80, 251, 1401, 1451}},
      {0x70, 1, 700, {}},  {0x70, 2, 902, {}},
      {0x8D, 2, 318, {}},  {0x8D, 3, 354, {}},
  };
  for (const auto& c : cases) {
    oa_ClearClassObjectRegistry();
    as_SetClassRevision(c.classId, c.revision);
    ASSERT_EQ(oa_CallClassRegistration(c.classId), 0u);
    uint16_t cs = 0, is = 0;
    oa_GetClassStructureSizes(c.classId, &cs, &is);
    EXPECT_EQ(is, c.instanceSize) << c.classId << "/" << c.revision;
    const uint16_t* list = nullptr;
    uint16_t bytes = 0;
    oa_CallStringAttributeFunction(c.classId, 0, nullptr, nullptr, nullptr, &list, &bytes);
    EXPECT_EQ(std::vector<uint16_t>(list, list + bytes / 2), c.strings);
  }
  uint16_t count = 0;
  EXPECT_TRUE(oa_GetSpecialArraySize(0xB1, 1, 2310, 0, &count));
  EXPECT_EQ(count, 8);
  // The task's description moves with its revision.
  std::vector<uint8_t> image(902);
  uint8_t *length = nullptr, *text = nullptr;
  uint16_t attribute = 0, n = 0;
  for (auto [revision, at] : {std::pair<uint16_t, size_t>{1, 534}, {2, 668}}) {
    oa_ClearClassObjectRegistry();
    as_SetClassRevision(0x70, revision);
    oa_CallClassRegistration(0x70);
    ASSERT_EQ(oa_CallDescriptionAttributeFunction(0x70, image.data(), &length, &text, &attribute, &n), 0);
    EXPECT_EQ(length, image.data() + at);
    EXPECT_EQ(text, image.data() + at + 2);
    EXPECT_EQ(attribute, 10);
    EXPECT_TRUE(oa_IsAttributeString(0x70, 1, 10));
  }
  EXPECT_NE(oa_CallClassRegistration(0xC1), 0u);
  EXPECT_EQ(commlog::count("Class Object Number 193 Registration Failed!"), 1);
  EXPECT_EQ(oa_CallStringAttributeFunction(0xC1, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(oa_CallClassRegistration(0x999), 0xFFFFFFFFu);
  EXPECT_EQ(commlog::count("Class Object Number 2457 not found in OACOF table!"), 1);
}

// A special entry that does not read back (the table already holds another
// value for it) raises the checkpoint; whether the registration answers 1
// and whether the class stays recorded depends on the entry's form and on
// when the class installs it.
TEST_F(ClassObjects, SpecialEntriesThatDoNotReadBack) {
  struct Case {
    const char* what;
    uint16_t classId;
    bool array;  // else a format entry
    uint16_t attribute, member;
    uint32_t result;
    bool recorded, stringFunction;
  } cases[] = {
      {"list, before recording", 0x73, false, 6, 0, 1, false, false},
      {"list beside a single entry", 0x43, false, 24, 0, 1, false, false},
      {"single format", 0x06, false, 9, 0, 0, true, false},
      {"list after recording", 0xB0, false, 131, 0, 1, true, false},
      {"list after recording, before the string function", 0x8B, false, 11, 0, 1, true, false},
      {"list after the functions", 0x70, false, 13, 0, 1, true, false},
      {"list after the functions", 0x338, false, 14, 0, 1, true, true},
      {"array, before recording", 0xF5, true, 5, 7, 1, false, false},
      {"array, after recording", 0xB0, true, 2, 0, 1, true, false},
      {"array, after the remaining entries", 0xB1, true, 292, 0, 1, false, false},
      {"single array", 0xA8, true, 9, 0, 0, true, false},
  };
  as_SetClassRevision(0xB1, 4);
  for (const auto& c : cases) {
    oa_ClearClassObjectRegistry();
    // Rows are never removed: each case spoils an entry no earlier case did.
    if (c.array) {
      oa_AddSpecialArraySizeEntry(c.classId, 1, c.attribute, c.member, 1);
    } else {
      oa_AddSpecialFormatEntry(c.classId, 1, c.attribute, 0x7777);
    }
    checkpoints();
    EXPECT_EQ(oa_CallClassRegistration(c.classId), c.result) << c.what << " " << c.classId;
    EXPECT_EQ(checkpoints(), 1) << c.what << " " << c.classId;
    EXPECT_EQ(oa_isClassObjectRegistered(c.classId), c.recorded) << c.what << " " << c.classId;
    const OaClassObject* o = oa_FindClassObject(c.classId);
    EXPECT_EQ(o && o->strings, c.stringFunction) << c.what << " " << c.classId;
    if (c.classId == 0x70 || c.classId == 0x338) {
      EXPECT_TRUE(o && o->description) << c.what << " " << c.classId << ": set before the entries";
    }
  }
  // 0xB1 installed its formats after the failed array size.
  uint16_t format = 0;
  EXPECT_TRUE(oa_GetSpecialFormat(0xB1, 1, 25, &format));
  EXPECT_EQ(format, 0x0405);
  // The whole list is installed although an earlier member failed.
  EXPECT_TRUE(oa_GetSpecialFormat(0x43, 1, 26, &format));
  EXPECT_EQ(format, 0x0004);
}

// Classes with a fixed default instance: the same image for every sample
// set (no generic fill, no running serial), the named values in place, and
// the texts where the class's own string or description locator finds them.
TEST_F(ClassObjects, FixedDefaultInstances) {
  struct Field {
    size_t at, width;
    uint32_t value;
  };
  struct Case {
    uint16_t classId, revision, size;
    std::vector<Field> fields;
    const char* text;  // a counted text the locator finds, or null
  } cases[] = {
      {0x06,
       1,
       kConnMgrImageSize,
       {{kConnMgrCountersAt, 2, 1},
        {kConnMgrCountersAt + 14, 2, 8},
        {kConnMgrOpenBitsAt, 2, kConnMgrOpenBits},
        {kConnMgrCpuAt, 2, 25},
        {kConnMgrMaxBufferAt, 4, 4000},
        {kConnMgrBufferLeftAt, 4, 3500}},
       nullptr},
      {0x8E,
       1,
       kObj142ImageSize,
       {{kObj142MarkAt, 2, 0x0BAD}, {kObj142WordsAt, 4, 0x8E000001}, {kObj142ImageSize - 4, 4, 0x8E000011}},
       nullptr},
      {0x70, 1, kTaskImageSize, {{0, 2, 3}, {2, 2, 2}, {4, 2, 4}, {6, 2, 6}}, kTaskDescription},
      {0x70, 2, kTaskImageSizeRev2, {{0, 2, 3}, {6, 2, 6}}, kTaskDescription},
      {0x349, 1, kMetadataImageSize, {{kMetadataTypeLengthAt, 2, 34}}, kMetadataTypeUndefined},
      {0x36E, 1, kObj878ImageSize, {{kObj878WordAt, 4, 0x0020003F}, {kObj878WordAt + 4, 4, 0}}, nullptr},
  };
  for (const auto& c : cases) {
    oa_ClearClassObjectRegistry();
    as_SetClassRevision(c.classId, c.revision);
    ASSERT_EQ(oa_CallClassRegistration(c.classId), 0u) << c.classId;
    std::vector<uint8_t> images[3];
    for (uint16_t set = 0; set < 3; ++set) {
      images[set].assign(c.size, 0xEE);
      ASSERT_EQ(oa_BuildDefaultInstance(c.classId, set, nullptr, images[set].data()), 0);
    }
    EXPECT_EQ(images[0], images[1]) << c.classId;
    EXPECT_EQ(images[0], images[2]) << c.classId;
    const std::vector<uint8_t>& image = images[0];
    for (const Field& f : c.fields) {
      uint32_t v = 0;
      std::memcpy(&v, image.data() + f.at, f.width);
      EXPECT_EQ(v, f.value) << c.classId << "/" << c.revision << " @" << f.at;
    }
    if (!c.text) continue;
    uint8_t *length = nullptr, *text = nullptr;
    uint16_t attribute = 0, n = 0;
    if (oa_CallDescriptionAttributeFunction(c.classId, images[0].data(), &length, &text, &attribute, &n) != 0) {
      oa_CallStringAttributeFunction(c.classId, 1, images[0].data(), &length, &text, nullptr, nullptr);
    }
    ASSERT_NE(length, nullptr) << c.classId;
    uint16_t size = 0;
    std::memcpy(&size, length, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), size), c.text) << c.classId << "/" << c.revision;
  }
}

// The trend object's sample start time (attribute 9, at byte 20 of its
// 29-byte image) is 1 January 2000 counted from the epoch its format gives:
// the registered format 0x0400 counts from 1970.
TEST_F(ClassObjects, TrendSampleStartCountsFrom1970) {
  ASSERT_EQ(oa_CallClassRegistration(0xB2), 0u);
  for (uint16_t set : {0, 1}) {
    std::vector<uint8_t> image(29, 0xEE);
    ASSERT_EQ(oa_BuildDefaultInstance(0xB2, set, nullptr, image.data()), 0);
    uint64_t start = 0;
    std::memcpy(&start, image.data() + 20, sizeof start);
    EXPECT_EQ(start, 946684800ull * 1000000) << set;
  }
}

// A class registered at one revision keeps the image size it registered
// with when its revision moves: the builder fills that image and no more.
TEST_F(ClassObjects, BuilderFillsTheRegisteredImage) {
  struct Case {
    uint16_t classId, registeredAt, movedTo, size;
    size_t at;  // a u16 the default instance holds
    uint16_t value;
  } cases[] = {
      {0x70, 1, 2, kTaskImageSize, kTaskDescriptionLengthAt, sizeof kTaskDescription - 1},
      {0x8D, 2, 3, 318, 0, 0x0BAD},
  };
  for (const auto& c : cases) {
    oa_ClearClassObjectRegistry();
    as_SetClassRevision(c.classId, c.registeredAt);
    ASSERT_EQ(oa_CallClassRegistration(c.classId), 0u);
    as_SetClassRevision(c.classId, c.movedTo);
    std::vector<uint8_t> image(c.size);
    ASSERT_EQ(oa_BuildDefaultInstance(c.classId, 0, nullptr, image.data()), 0);
    uint16_t v = 0;
    std::memcpy(&v, image.data() + c.at, 2);
    EXPECT_EQ(v, c.value) << c.classId;
  }
}

TEST_F(ClassObjects, IdentityFromTheDeviceRow) {
  as_SetVOLCommSetup(nullptr, "DuvorAravor");
  ASSERT_EQ(zc::register_identity("DuvorAravor"), 0u);
  std::vector<uint8_t> image(kIdentityImageSize, 0xEE), cls(kIdentityClassImageSize);
  ASSERT_EQ(oa_BuildDefaultInstance(1, 0, cls.data(), image.data()), 0);
  EXPECT_EQ(image[kIdentityVendorAt], 1);
  EXPECT_EQ(image[kIdentityProductCodeAt], 4);
  EXPECT_EQ(image[kIdentityMinorAt], 7);
  const std::string name = "Duvor Aravor Trend Server";
  EXPECT_EQ(image[kIdentityNameLengthAt], name.size());
  EXPECT_EQ(std::string(image.begin() + kIdentityNameAt, image.begin() + kIdentityNameAt + name.size()), name);
  EXPECT_EQ(image[kIdentityTailWordAt], 0x01);
  EXPECT_EQ(image[kIdentityTailIdAt + 1], 0xAD);
  uint8_t *length = nullptr, *text = nullptr;
  oa_CallStringAttributeFunction(1, 100, image.data(), &length, &text, nullptr, nullptr);
  EXPECT_EQ(length, image.data() + 51);
  EXPECT_EQ(text, image.data() + 52);
  EXPECT_TRUE(oa_IsAttributeString(1, 1, 7));
  EXPECT_FALSE(oa_IsAttributeString(1, 1, 8));
  EXPECT_TRUE(isOaDeviceProductName("Duvor Aravor Trend Server"));
  EXPECT_FALSE(isOaDeviceProductName("Other"));
  // Its places agree with the shipped identity file.
  EXPECT_EQ(oa_GetAttributeSize(1, 1, 7), 33u);
  EXPECT_EQ(oa_TableSize(1, 1), 84u);
}

TEST_F(ClassObjects, StringPlacesFollowTheAttributeTable) {
  ASSERT_EQ(oa_CallClassRegistration(0xF5), 0u);
  std::vector<uint8_t> image(303);
  uint8_t *length = nullptr, *text = nullptr;
  oa_CallStringAttributeFunction(0xF5, 6, image.data(), &length, &text, nullptr, nullptr);
  // Attributes 1-5 take 4 + 4 + 4 + 14 + 86 bytes; the host name's length is two bytes.
  EXPECT_EQ(length, image.data() + 112);
  EXPECT_EQ(text, image.data() + 114);
  oa_CallStringAttributeFunction(0xF5, 5, image.data(), &length, &text, nullptr, nullptr);
  EXPECT_EQ(length, nullptr) << "not a string attribute";
}

TEST_F(ClassObjects, StartAndStop) {
  EXPECT_EQ(oa_Exit(nullptr), 0) << "a stop without a start changes nothing";
  EXPECT_EQ(oa_GetStartCount(), 0);
  const zc::AllocCounters before = zc::alloc_counters();
  ASSERT_EQ(oa_Init(nullptr), 0);
  EXPECT_EQ(as_GetInitCount(), 1);
  EXPECT_GT(oa_GetClassObjectCount(), 0);
  ASSERT_EQ(oa_Init(nullptr), 0);
  EXPECT_EQ(oa_GetStartCount(), 2);
  EXPECT_EQ(oa_Exit(nullptr), 0);
  EXPECT_GT(oa_GetClassObjectCount(), 0);
  const uint16_t checks = as_GetDebugCheckpointCount();
  EXPECT_EQ(oa_Exit(nullptr), 0) << "nothing leaked";
  EXPECT_EQ(as_GetDebugCheckpointCount(), checks);
  EXPECT_EQ(oa_GetClassObjectCount(), 0);
  EXPECT_EQ(as_GetInitCount(), 0);
  EXPECT_EQ(zc::alloc_counters().amount, before.amount);
}

TEST_F(ClassObjects, FailedFirstStartIsNotCounted) {
  zc::set_type_size_for_test(0, 2);
  EXPECT_EQ(oa_Init(nullptr), 1);
  zc::set_type_size_for_test(0, 0);
  EXPECT_EQ(oa_GetStartCount(), 0);
  EXPECT_EQ(as_GetInitCount(), 0);
  EXPECT_EQ(oa_GetClassObjectCount(), 0) << "nothing registered";
  ASSERT_EQ(oa_Init(nullptr), 0);
  EXPECT_EQ(oa_GetStartCount(), 1);
  EXPECT_EQ(oa_Exit(nullptr), 0);
  EXPECT_EQ(as_GetInitCount(), 0);
}

}  // namespace
