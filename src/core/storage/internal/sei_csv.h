#pragma once
// The per-camera CSV's value texts, open to the tests.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace core::storage::sei::detail {

// The CSV text of one field of one message.
std::string format_field_value(const google::protobuf::FieldDescriptor& field,
                               const google::protobuf::Message& message);

}  // namespace core::storage::sei::detail
