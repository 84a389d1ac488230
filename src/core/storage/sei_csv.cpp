// The per-camera CSV: one header line of the schema's field names, one line per message.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/numbers.h"
#include "core/storage/internal/sei_csv.h"
#include "core/storage/internal/sei_out_file.h"
#include "core/storage/sei.h"

namespace core::storage::sei {

namespace {

// The spreadsheet dialect: quotes only around a field that needs them.
void append_csv_field(std::string& line, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        line.append(field);
        return;
    }
    line.push_back('"');
    for (char c : field) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    line.push_back('"');
}

// NaN prints without a sign in every number rule; a NaN from the wire may carry one.
std::string float_text(const google::protobuf::FieldDescriptor& field, double value) {
    if (std::isnan(value)) return "nan";
    if (field.name() == "vehicle_speed_mps") return base::numbers::fixed(value, 2);
    return base::numbers::g16(value);
}

std::string enum_text(const google::protobuf::FieldDescriptor& field, int number) {
    if (const auto* value = field.enum_type()->FindValueByNumber(number)) return value->name();
    return base::numbers::integer(static_cast<std::int64_t>(number));
}

std::string format_scalar(const google::protobuf::FieldDescriptor& field,
                          const google::protobuf::Message& m, int index) {
    using FD = google::protobuf::FieldDescriptor;
    const auto* r = m.GetReflection();
    const bool rep = field.is_repeated();
    switch (field.cpp_type()) {
    case FD::CPPTYPE_BOOL:
        return (rep ? r->GetRepeatedBool(m, &field, index) : r->GetBool(m, &field)) ? "true" : "false";
    case FD::CPPTYPE_FLOAT:
        return float_text(field, static_cast<double>(rep ? r->GetRepeatedFloat(m, &field, index)
                                                         : r->GetFloat(m, &field)));
    case FD::CPPTYPE_DOUBLE:
        return float_text(field, rep ? r->GetRepeatedDouble(m, &field, index) : r->GetDouble(m, &field));
    case FD::CPPTYPE_ENUM:
        // The number, not GetEnum: an unnamed number would come back as a made-up name.
        return enum_text(field, rep ? r->GetRepeatedEnumValue(m, &field, index) : r->GetEnumValue(m, &field));
    case FD::CPPTYPE_INT32:
        return base::numbers::integer(std::int64_t{rep ? r->GetRepeatedInt32(m, &field, index) : r->GetInt32(m, &field)});
    case FD::CPPTYPE_INT64:
        return base::numbers::integer(std::int64_t{rep ? r->GetRepeatedInt64(m, &field, index) : r->GetInt64(m, &field)});
    case FD::CPPTYPE_UINT32:
        return base::numbers::integer(std::uint64_t{rep ? r->GetRepeatedUInt32(m, &field, index) : r->GetUInt32(m, &field)});
    case FD::CPPTYPE_UINT64:
        return base::numbers::integer(std::uint64_t{rep ? r->GetRepeatedUInt64(m, &field, index) : r->GetUInt64(m, &field)});
    case FD::CPPTYPE_STRING:
        return rep ? r->GetRepeatedString(m, &field, index) : r->GetString(m, &field);
    case FD::CPPTYPE_MESSAGE:
        break;
    }
    throw base::TypeError("no CSV text for field " + field.name());
}

}  // namespace

std::string detail::format_field_value(const google::protobuf::FieldDescriptor& field,
                                       const google::protobuf::Message& message) {
    if (!field.is_repeated()) return format_scalar(field, message, 0);
    std::string joined;
    const int n = message.GetReflection()->FieldSize(message, &field);
    for (int i = 0; i < n; ++i) {
        if (i > 0) joined.push_back(';');
        joined += format_scalar(field, message, i);
    }
    return joined;
}

void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path) {
    const google::protobuf::Descriptor* type = SeiMetadata::descriptor();
    detail::OutFile out(csv_path);
    std::string line;
    for (int i = 0; i < type->field_count(); ++i) {
        if (i > 0) line.push_back(',');
        append_csv_field(line, type->field(i)->name());
    }
    line += "\r\n";
    out.write(line);
    for (const SeiMetadata& message : messages) {
        line.clear();
        for (int i = 0; i < type->field_count(); ++i) {
            if (i > 0) line.push_back(',');
            append_csv_field(line, detail::format_field_value(*type->field(i), message));
        }
        line += "\r\n";
        out.write(line);
    }
    out.close();
}

}  // namespace core::storage::sei
