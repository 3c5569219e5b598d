#include "rest/JsonFields.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace transfer {

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return false;
    out.swap(value);
    return true;
}

bool AsInt64(const Json::Value& value, int64_t& out) {
    switch (value.type()) {
    case Json::intValue:
        out = value.asInt64();
        return true;
    case Json::uintValue:
        if (value.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(value.asUInt64());
        return true;
    case Json::realValue: {
        // 2^63 is exactly representable; every double below it converts without overflow.
        const double cut = std::trunc(value.asDouble());
        if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return false;
        out = static_cast<int64_t>(cut);
        return true;
    }
    default:
        return false;
    }
}

bool AsInt32(const Json::Value& value, int32_t& out) {
    int64_t wide = 0;
    if (!AsInt64(value, wide) || wide < std::numeric_limits<int32_t>::min() ||
        wide > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(wide);
    return true;
}

bool AsUInt32(const Json::Value& value, uint32_t& out) {
    int64_t wide = 0;
    if (!AsInt64(value, wide) || wide < 0 || wide > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(wide);
    return true;
}

namespace {

// The member, or null when the member is absent or null; `wrong` when `object` is no object (null counts as {}).
const Json::Value* Member(const Json::Value& object, const char* key, bool& wrong) {
    wrong = false;
    if (object.isNull()) return nullptr;
    if (!object.isObject()) {
        wrong = true;
        return nullptr;
    }
    const Json::Value* member = object.find(key, key + std::strlen(key));
    return member && !member->isNull() ? member : nullptr;
}

template <typename T, bool (*Convert)(const Json::Value&, T&)>
JsonField ReadNumber(const Json::Value& object, const char* key, T& out) {
    bool wrong = false;
    const Json::Value* member = Member(object, key, wrong);
    if (wrong) return JsonField::kWrong;
    if (!member) return JsonField::kAbsent;
    T value{};
    if (!Convert(*member, value)) return JsonField::kWrong;
    out = value;
    return JsonField::kRead;
}

}  // namespace

JsonField ReadInt32(const Json::Value& object, const char* key, int32_t& out) {
    return ReadNumber<int32_t, AsInt32>(object, key, out);
}

JsonField ReadUInt32(const Json::Value& object, const char* key, uint32_t& out) {
    return ReadNumber<uint32_t, AsUInt32>(object, key, out);
}

JsonField ReadInt64(const Json::Value& object, const char* key, int64_t& out) {
    return ReadNumber<int64_t, AsInt64>(object, key, out);
}

JsonField ReadText(const Json::Value& object, const char* key, std::string& out) {
    bool wrong = false;
    const Json::Value* member = Member(object, key, wrong);
    if (wrong) return JsonField::kWrong;
    if (!member) return JsonField::kAbsent;
    if (!member->isString()) return JsonField::kWrong;
    out = member->asString();
    return JsonField::kRead;
}

JsonField ReadFlag(const Json::Value& object, const char* key, bool& out) {
    bool wrong = false;
    const Json::Value* member = Member(object, key, wrong);
    if (wrong) return JsonField::kWrong;
    if (!member) return JsonField::kAbsent;
    if (member->isBool()) {
        out = member->asBool();
        return JsonField::kRead;
    }
    if (!member->isNumeric()) return JsonField::kWrong;
    out = std::trunc(member->asDouble()) != 0;
    return JsonField::kRead;
}

}  // namespace transfer
