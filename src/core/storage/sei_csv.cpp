// The per-camera CSV: one header line of the schema's field names, one line per message.
// Every clip of every minute goes through here, so rows are formatted straight into one
// buffer with no text made per field.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/numbers.h"
#include "core/storage/internal/sei_csv.h"
#include "core/storage/internal/sei_out_file.h"
#include "core/storage/sei.h"

namespace core::storage::sei {

namespace {

using FD = google::protobuf::FieldDescriptor;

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

// The texts of base::numbers::g16 / fixed / integer, appended in place. NaN prints without
// a sign in every number rule; a NaN from the wire may carry one.
void append_double(std::string& out, double value, std::chars_format format, int precision) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Fixed form of the largest double needs 309 digits before the point.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    if (result.ec != std::errc()) {
        // Not reached with the formats used here; kept so a longer text is never cut.
        out += format == std::chars_format::fixed ? base::numbers::fixed(value, precision)
                                                  : base::numbers::g16(value);
        return;
    }
    out.append(buffer, result.ptr);
}

void append_g16(std::string& out, double value) { append_double(out, value, std::chars_format::general, 16); }

// Speeds keep two decimals, rounded from the exact binary value.
void append_fixed2(std::string& out, double value) { append_double(out, value, std::chars_format::fixed, 2); }

template <typename Int>
void append_integer(std::string& out, Int value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// How one field prints, worked out once from its descriptor.
struct FieldPlan;
// Appends one field's text straight from the generated accessor, without reflection.
using DirectWriter = void (*)(std::string& out, const FieldPlan& plan, const SeiMetadata& m);

struct FieldPlan {
    const FD* field = nullptr;
    enum class Kind { Bool, Float, Speed, Double, Enum, Int32, Int64, UInt32, UInt64, String, Message } kind{};
    // Enum names by number for the dense range [0, names.size()); others are looked up.
    std::vector<std::string> names;
    std::vector<bool> named;
    // The field's generated accessor, when one below is written for it; otherwise the field
    // is read through reflection.
    DirectWriter direct = nullptr;
};

FieldPlan plan_field(const FD& field) {
    FieldPlan plan;
    plan.field = &field;
    using K = FieldPlan::Kind;
    switch (field.cpp_type()) {
    case FD::CPPTYPE_BOOL: plan.kind = K::Bool; break;
    case FD::CPPTYPE_FLOAT:
    case FD::CPPTYPE_DOUBLE:
        plan.kind = field.name() == "vehicle_speed_mps" ? K::Speed
                    : field.cpp_type() == FD::CPPTYPE_FLOAT ? K::Float
                                                            : K::Double;
        break;
    case FD::CPPTYPE_ENUM: {
        plan.kind = K::Enum;
        const auto* type = field.enum_type();
        for (int number = 0; number < 64; ++number) {
            const auto* value = type->FindValueByNumber(number);
            plan.names.push_back(value ? value->name() : std::string());
            plan.named.push_back(value != nullptr);
        }
        break;
    }
    case FD::CPPTYPE_INT32: plan.kind = K::Int32; break;
    case FD::CPPTYPE_INT64: plan.kind = K::Int64; break;
    case FD::CPPTYPE_UINT32: plan.kind = K::UInt32; break;
    case FD::CPPTYPE_UINT64: plan.kind = K::UInt64; break;
    case FD::CPPTYPE_STRING: plan.kind = K::String; break;
    case FD::CPPTYPE_MESSAGE: plan.kind = K::Message; break;
    }
    return plan;
}

void append_enum(std::string& out, const FieldPlan& plan, int number) {
    if (number >= 0 && static_cast<std::size_t>(number) < plan.names.size()) {
        if (plan.named[static_cast<std::size_t>(number)]) {
            out += plan.names[static_cast<std::size_t>(number)];
            return;
        }
    } else if (const auto* value = plan.field->enum_type()->FindValueByNumber(number)) {
        out += value->name();
        return;
    }
    append_integer(out, number);
}

void append_scalar(std::string& out, const FieldPlan& plan, const google::protobuf::Message& m, int index) {
    using K = FieldPlan::Kind;
    const FD* f = plan.field;
    const auto* r = m.GetReflection();
    const bool rep = f->is_repeated();
    switch (plan.kind) {
    case K::Bool: return append_bool(out, rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case K::Float: return append_g16(out, static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
    case K::Speed:
        return append_fixed2(out, f->cpp_type() == FD::CPPTYPE_FLOAT
                                      ? static_cast<double>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f))
                                      : (rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)));
    case K::Double: return append_g16(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case K::Enum:
        // The number, not GetEnum: an unnamed number would come back as a made-up name.
        return append_enum(out, plan, rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case K::Int32: return append_integer(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case K::Int64: return append_integer(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case K::UInt32: return append_integer(out, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case K::UInt64: return append_integer(out, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case K::String: out += rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f); return;
    case K::Message: break;
    }
    throw base::TypeError("no CSV text for field " + f->name());
}

void append_value(std::string& out, const FieldPlan& plan, const google::protobuf::Message& message) {
    if (!plan.field->is_repeated()) return append_scalar(out, plan, message, 0);
    const int n = message.GetReflection()->FieldSize(message, plan.field);
    for (int i = 0; i < n; ++i) {
        if (i > 0) out.push_back(';');
        append_scalar(out, plan, message, i);
    }
}

// The generated accessors' writers, one per field of the clip schema, found by field
// number: the schema itself (dashcam.proto) is the one list of fields, and its declaration
// order the column order. A field the schema gains is written through reflection, with the
// same text, until it has a line here; a test holds every field to one.
using K = FieldPlan::Kind;
struct DirectEntry {
    int number;
    K kind;  // the kind the writer prints; a field of another kind is not written by it
    DirectWriter write;
};
constexpr DirectEntry DIRECT_WRITERS[] = {
    {SeiMetadata::kVersionFieldNumber, K::UInt32,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_integer(out, m.version()); }},
    {SeiMetadata::kGearStateFieldNumber, K::Enum,
     [](std::string& out, const FieldPlan& p, const SeiMetadata& m) { append_enum(out, p, m.gear_state()); }},
    {SeiMetadata::kFrameSeqNoFieldNumber, K::UInt64,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_integer(out, m.frame_seq_no()); }},
    {SeiMetadata::kVehicleSpeedMpsFieldNumber, K::Speed,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) {
         append_fixed2(out, static_cast<double>(m.vehicle_speed_mps()));
     }},
    {SeiMetadata::kAcceleratorPedalPositionFieldNumber, K::Float,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) {
         append_g16(out, static_cast<double>(m.accelerator_pedal_position()));
     }},
    {SeiMetadata::kSteeringWheelAngleFieldNumber, K::Float,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) {
         append_g16(out, static_cast<double>(m.steering_wheel_angle()));
     }},
    {SeiMetadata::kBlinkerOnLeftFieldNumber, K::Bool,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_bool(out, m.blinker_on_left()); }},
    {SeiMetadata::kBlinkerOnRightFieldNumber, K::Bool,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_bool(out, m.blinker_on_right()); }},
    {SeiMetadata::kBrakeAppliedFieldNumber, K::Bool,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_bool(out, m.brake_applied()); }},
    {SeiMetadata::kAutopilotStateFieldNumber, K::Enum,
     [](std::string& out, const FieldPlan& p, const SeiMetadata& m) { append_enum(out, p, m.autopilot_state()); }},
    {SeiMetadata::kLatitudeDegFieldNumber, K::Double,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_g16(out, m.latitude_deg()); }},
    {SeiMetadata::kLongitudeDegFieldNumber, K::Double,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_g16(out, m.longitude_deg()); }},
    {SeiMetadata::kHeadingDegFieldNumber, K::Double,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_g16(out, m.heading_deg()); }},
    {SeiMetadata::kLinearAccelerationMps2XFieldNumber, K::Double,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_g16(out, m.linear_acceleration_mps2_x()); }},
    {SeiMetadata::kLinearAccelerationMps2YFieldNumber, K::Double,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_g16(out, m.linear_acceleration_mps2_y()); }},
    {SeiMetadata::kLinearAccelerationMps2ZFieldNumber, K::Double,
     [](std::string& out, const FieldPlan&, const SeiMetadata& m) { append_g16(out, m.linear_acceleration_mps2_z()); }},
};

DirectWriter direct_writer(const FieldPlan& plan) {
    if (plan.field->is_repeated()) return nullptr;
    for (const DirectEntry& entry : DIRECT_WRITERS) {
        if (entry.number == plan.field->number()) return entry.kind == plan.kind ? entry.write : nullptr;
    }
    return nullptr;
}

// The clip schema's plan, made once, with its header line.
struct SchemaPlan {
    std::vector<FieldPlan> fields;
    std::string header;
};

const SchemaPlan& schema_plan() {
    static const SchemaPlan plan = [] {
        SchemaPlan p;
        const google::protobuf::Descriptor* type = SeiMetadata::descriptor();
        for (int i = 0; i < type->field_count(); ++i) {
            const FD& field = *type->field(i);
            p.fields.push_back(plan_field(field));
            p.fields.back().direct = direct_writer(p.fields.back());
            if (i > 0) p.header.push_back(',');
            append_csv_field(p.header, field.name());
        }
        p.header += "\r\n";
        return p;
    }();
    return plan;
}

// Number, enum and bool texts never need quotes; strings may.
bool needs_quoting_check(const FieldPlan& plan) {
    return plan.kind == FieldPlan::Kind::String || plan.kind == FieldPlan::Kind::Message;
}

void append_row(std::string& out, const SchemaPlan& plan, const SeiMetadata& m, std::string& cell) {
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        if (i > 0) out.push_back(',');
        const FieldPlan& field = plan.fields[i];
        if (field.direct != nullptr) {
            field.direct(out, field, m);
        } else if (needs_quoting_check(field) || field.field->is_repeated()) {
            cell.clear();
            append_value(cell, field, m);
            append_csv_field(out, cell);
        } else {
            append_value(out, field, m);
        }
    }
    out += "\r\n";
}

}  // namespace

std::string detail::format_field_value(const google::protobuf::FieldDescriptor& field,
                                       const google::protobuf::Message& message) {
    std::string text;
    append_value(text, plan_field(field), message);
    return text;
}

std::vector<std::string> detail::fields_read_by_reflection() {
    std::vector<std::string> names;
    for (const FieldPlan& field : schema_plan().fields) {
        if (field.direct == nullptr) names.push_back(field.field->name());
    }
    return names;
}

void write_sei_csv(const std::vector<SeiMetadata>& messages, const std::string& csv_path) {
    const SchemaPlan& plan = schema_plan();
    detail::OutFile out(csv_path);
    out.write(plan.header);
    std::string rows;
    std::string cell;
    // Rows go to the file in blocks: a whole clip's text at once would be megabytes.
    constexpr std::size_t BLOCK = 64 * 1024;
    rows.reserve(BLOCK + 1024);
    for (const SeiMetadata& message : messages) {
        append_row(rows, plan, message, cell);
        if (rows.size() >= BLOCK) {
            out.write(rows);
            rows.clear();
        }
    }
    out.write(rows);
    out.close();
}

}  // namespace core::storage::sei
