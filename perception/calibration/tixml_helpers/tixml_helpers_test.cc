/*
 * Checks how GetFieldScalar and GetFieldVector turn the text of a child tag into numbers, judging
 * them by the return value, by what lands in the output and by the error text they log. Short XML
 * strings go through Document, and the getters look the tag up under its root. A log capture has
 * to be alive before the call whose message it is asked about.
 */
#include "perception/calibration/tixml_helpers/tixml_helpers.h"

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"

namespace tixml_helpers {
namespace {

// Texts as written: TinyXML would otherwise collapse the white space these rules are about.
struct Document {
  TiXmlDocument doc;
  explicit Document(const std::string& xml) {
    // The switch is static in TinyXML, so it holds for later parses in the process too, and it
    // must be off before Parse reads the text.
    TiXmlBase::SetCondenseWhiteSpace(false);
    doc.Parse(xml.c_str());
  }
  // The node belongs to doc, so the pointer is good only while this Document lives.
  const TiXmlNode* root() const { return doc.FirstChild(); }
};

TEST(TixmlHelpersTest, Scalars) {
  android_stand_in::ScopedLogCapture capture;
  Document d("<camera_model><width> 640 </width><height>640px</height><n>2.5</n><t>\t640</t>"
             "<u>640\t</u><e></e><x><y>1</y></x></camera_model>");
  int value = 0;
  EXPECT_TRUE(GetFieldScalar<int>(d.root(), "width", true, &value));
  EXPECT_EQ(value, 640);
  // Reset so that the 640 expected below can only come from the failing call: the digits of
  // "640px" are stored before the leftover "px" makes it return false.
  value = 0;
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "height", true, &value));
  EXPECT_EQ(value, 640);
  EXPECT_TRUE(capture.Contains(6, "Error converting <height> contents '640px' to scalar type.\n"
                                  "Contents of <camera_model>:\n<camera_model>\n  <width>"));
  // An int read of "2.5" stops at the point: 2 is stored, and the unread ".5" makes the call fail.
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "n", true, &value));
  EXPECT_EQ(value, 2);
  // White space in front is skipped, a tab included, but behind the number a space passes (" 640
  // ") and a tab does not.
  EXPECT_TRUE(GetFieldScalar<int>(d.root(), "t", true, &value));
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "u", true, &value));
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "e", true, &value));
  EXPECT_TRUE(capture.Contains(6, "Expected something inside <e> tag."));
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "x", true, &value));
  EXPECT_TRUE(capture.Contains(6, "Expected text inside <x> tag."));
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "missing", true, &value));
  EXPECT_TRUE(capture.Contains(6, "Expected <missing> tag, but tag not found."));
  const size_t logged = capture.Entries().size();
  EXPECT_FALSE(GetFieldScalar<int>(d.root(), "e", false, &value));
  EXPECT_EQ(capture.Entries().size(), logged);  // optional fields fail silently
}

TEST(TixmlHelpersTest, Vectors) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<double> values;
  };
  // Accepted are brackets around values split by semicolons, with or without a space. In "[1;2;]"
  // two values could be read, yet the output must stay empty.
  const std::vector<Case> cases = {
      {"[500; 500; 320; 240; 0.92]", true, {500, 500, 320, 240, 0.92}},
      {"[500;500]", true, {500, 500}},
      {"[ ]", true, {}},
      {"[1e-5]", true, {1e-5}},
      {"[500, 500]", false, {}},
      {"[1;2;]", false, {}},
      {"500; 500", false, {}},
      {"[1E-5]", false, {}},
      {"[+1]", false, {}},
      {"[\t1]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document d(std::string("<n><params>") + c.text + "</params></n>");
    std::vector<double> values;
    EXPECT_EQ(GetFieldVector<double>(d.root(), "params", true, &values), c.ok);
    EXPECT_EQ(values, c.values);
  }
  // Created after the loop, so it holds no messages from the table's failing cases.
  android_stand_in::ScopedLogCapture capture;
  Document d("<n><params>[1, 2]</params></n>");
  std::vector<double> values;
  GetFieldVector<double>(d.root(), "params", true, &values);
  EXPECT_TRUE(capture.Contains(6, "Error converting the vector '[1, 2]' to scalar values.\n"
                                  "Contents of <n>:\n"));
}

}  // namespace
}  // namespace tixml_helpers
