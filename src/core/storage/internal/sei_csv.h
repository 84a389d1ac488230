#pragma once
// The per-camera CSV's value texts, open to the tests.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace core::storage::sei::detail {

// The CSV text of one field of one message, read through reflection.
std::string format_field_value(const google::protobuf::FieldDescriptor& field,
                               const google::protobuf::Message& message);

// The names of the clip schema's fields that the rows read through reflection, having no
// writer on their generated accessor (in declaration order; empty when every field has one).
std::vector<std::string> fields_read_by_reflection();

}  // namespace core::storage::sei::detail
