#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/storage/dashcam.pb.h"
#include "core/storage/fusion.h"
#include "core/storage/internal/sei_csv.h"
#include "core/storage/sei.h"
#include "support/temp_dir.h"

namespace {

std::string serialized_file_descriptor() {
    google::protobuf::FileDescriptorProto proto;
    SeiMetadata::descriptor()->file()->CopyTo(&proto);
    return proto.SerializeAsString();
}

std::string serialized(const google::protobuf::EnumDescriptor* e) {
    google::protobuf::EnumDescriptorProto proto;
    e->CopyTo(&proto);
    return proto.SerializeAsString();
}

// The car's schema is pinned by its exact serialized descriptor: any change to a name,
// number, type or order moves these bytes.
TEST(DashcamSchema, SerializedDescriptorHasTheCarsLayout) {
    const std::string d = serialized_file_descriptor();
    ASSERT_EQ(d.size(), 658u);
    EXPECT_EQ(d.substr(0, 15), std::string("\x0a\x0d") + "dashcam.proto");
    EXPECT_EQ(d.substr(15, 3), "\x22\xf8\x04");  // message type, length 632
    EXPECT_EQ(d.substr(504, 2), "\x22\x49");      // enum Gear, length 73
    EXPECT_EQ(d.substr(506, 73), serialized(SeiMetadata::Gear_descriptor()));
    EXPECT_EQ(d.substr(579, 2), "\x22\x45");  // enum AutopilotState, length 69
    EXPECT_EQ(d.substr(581, 69), serialized(SeiMetadata::AutopilotState_descriptor()));
    EXPECT_EQ(d.substr(650), std::string("\x62\x06") + "proto3");
    EXPECT_EQ(SeiMetadata::descriptor()->full_name(), "SeiMetadata");
    EXPECT_EQ(SeiMetadata::descriptor()->field_count(), 16);
}

TEST(DashcamSchema, ParsesLikeTheCarWritesIt) {
    SeiMetadata empty;
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(empty.version(), 0u);
    EXPECT_EQ(empty.gear_state(), SeiMetadata::GEAR_PARK);
    EXPECT_EQ(empty.autopilot_state(), SeiMetadata::NONE);
    EXPECT_EQ(empty.latitude_deg(), 0.0);
    EXPECT_FALSE(empty.brake_applied());

    // Open enums: numbers the schema does not name survive; unknown field 17 is skipped.
    SeiMetadata m;
    ASSERT_TRUE(m.ParseFromString(std::string("\x10\x07\x50\x07\x88\x01\x01\x08\x02", 9)));
    EXPECT_EQ(static_cast<int>(m.gear_state()), 7);
    EXPECT_EQ(static_cast<int>(m.autopilot_state()), 7);
    EXPECT_EQ(m.version(), 2u);
}

// ---------------------------------------------------------------------------------------
// The schema is the one list of the clip's fields: the per-camera CSV and the fused file
// take their columns from it, and the rows write every field through its generated
// accessor, with the same text as reflection gives.

using FD = google::protobuf::FieldDescriptor;

std::vector<std::string> schema_field_names() {
    std::vector<std::string> names;
    const auto* type = SeiMetadata::descriptor();
    for (int i = 0; i < type->field_count(); ++i) names.push_back(type->field(i)->name());
    return names;
}

std::vector<std::string> split(const std::string& line, char at) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    for (std::string cell; std::getline(in, cell, at);) cells.push_back(cell);
    if (!line.empty() && line.back() == at) cells.emplace_back();
    return cells;
}

// Message `k` of a set in which every field, whatever the schema holds, takes each of the
// awkward values of its type in turn (NaN, infinities, negative zero, the integer limits,
// enum numbers without a name), set through reflection.
SeiMetadata awkward_message(int k) {
    const double doubles[] = {0.0, -0.0, 0.1, 0.125, 0.375, -0.001, 123456789.123456789, 1e16, 1e-7,
                              std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()};
    const std::uint64_t integers[] = {0, 1, 7, 127, 128, 4294967295u, 18446744073709551615u};
    const int enums[] = {0, 1, 2, 3, -3, 7, 64, 2147483647};
    SeiMetadata m;
    const auto* type = m.GetDescriptor();
    const auto* r = m.GetReflection();
    for (int i = 0; i < type->field_count(); ++i) {
        const FD* f = type->field(i);
        const int pick = k + i;
        const double d = doubles[pick % std::size(doubles)];
        const std::uint64_t n = integers[pick % std::size(integers)];
        switch (f->cpp_type()) {
        case FD::CPPTYPE_DOUBLE: r->SetDouble(&m, f, d); break;
        case FD::CPPTYPE_FLOAT: r->SetFloat(&m, f, static_cast<float>(d)); break;
        case FD::CPPTYPE_BOOL: r->SetBool(&m, f, pick % 2 == 1); break;
        case FD::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enums[pick % std::size(enums)]); break;
        case FD::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(n)); break;
        case FD::CPPTYPE_UINT64: r->SetUInt64(&m, f, n); break;
        case FD::CPPTYPE_INT32: r->SetInt32(&m, f, -static_cast<std::int32_t>(n % 1000)); break;
        case FD::CPPTYPE_INT64: r->SetInt64(&m, f, -static_cast<std::int64_t>(n % 1000000)); break;
        default: ADD_FAILURE() << "no awkward values for field " << f->name();
        }
    }
    return m;
}

TEST(ClipSchemaColumns, EveryFieldIsWrittenThroughItsGeneratedAccessor) {
    // A field the schema gains is written through reflection until sei_csv.cpp has a writer
    // for it: the same text, but the slow road on every row of every clip.
    EXPECT_EQ(core::storage::sei::detail::fields_read_by_reflection(), std::vector<std::string>{});
}

TEST(ClipSchemaColumns, RowsHoldTheSchemasFieldsWithReflectionsTexts) {
    test_support::TempDir dir;
    const auto* type = SeiMetadata::descriptor();
    std::vector<SeiMetadata> messages;
    for (int k = 0; k < 24; ++k) messages.push_back(awkward_message(k));
    core::storage::sei::write_sei_csv(messages, dir.file("clip.sei"));
    const std::vector<std::string> lines = split(base::files::read_all(dir.file("clip.sei")), '\n');
    ASSERT_EQ(lines.size(), messages.size() + 2);  // the header, the rows, and after the last line break nothing
    std::string header;
    for (const std::string& name : schema_field_names()) header += (header.empty() ? "" : ",") + name;
    EXPECT_EQ(lines[0], header + "\r");
    for (std::size_t row = 0; row < messages.size(); ++row) {
        SCOPED_TRACE("message " + std::to_string(row));
        ASSERT_TRUE(lines[row + 1].ends_with("\r"));
        const std::vector<std::string> cells = split(lines[row + 1].substr(0, lines[row + 1].size() - 1), ',');
        ASSERT_EQ(cells.size(), static_cast<std::size_t>(type->field_count()));
        for (int i = 0; i < type->field_count(); ++i) {
            EXPECT_EQ(cells[static_cast<std::size_t>(i)],
                      core::storage::sei::detail::format_field_value(*type->field(i), messages[row]))
                << type->field(i)->name();
        }
    }
}

TEST(ClipSchemaColumns, TheFusedFileCarriesEveryFieldOfTheSchema) {
    test_support::TempDir dir;
    const std::vector<SeiMetadata> messages = {awkward_message(3), awkward_message(4)};
    core::storage::sei::write_sei_csv(messages, dir.file("front.sei"));
    const std::string camera = base::files::read_all(dir.file("front.sei"));
    const auto fused = core::storage::fusion::fuse_sei_files({{"front", camera}});

    const std::vector<std::string> in = split(camera, '\n');
    const std::vector<std::string> out = split(fused.data, '\n');
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[0], in[0].substr(0, in[0].size() - 1) + ",source,source_seq,matched\r");
    const std::size_t seq = static_cast<std::size_t>(SeiMetadata::descriptor()->FindFieldByName("frame_seq_no")->index());
    for (std::size_t row = 1; row + 1 < in.size(); ++row) {
        std::vector<std::string> expected = split(in[row].substr(0, in[row].size() - 1), ',');
        const std::string source_seq = expected[seq];
        expected[seq] = std::to_string(row - 1);  // the fused file numbers its rows
        expected.insert(expected.end(), {"front", source_seq, "front"});
        EXPECT_EQ(split(out[row].substr(0, out[row].size() - 1), ','), expected) << "row " << row;
    }
}

}  // namespace
