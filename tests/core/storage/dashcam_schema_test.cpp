#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "core/storage/dashcam.pb.h"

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

}  // namespace
