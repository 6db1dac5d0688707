// A small JSON reader for tests that check a program's JSON output: values, arrays and
// objects; a member that is absent reads as null.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace testjson {

// Parses a JSON text held in memory into a tree of values that a test can query without checking
// each step. The parser walks the text once by recursive descent, with one shared position that
// the helpers move forward, and a failure at any depth returns false all the way up. Lookups in
// the finished tree don't fail on a wrong type: they give a null value, NaN, false, an empty
// string or a null pointer.
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
    // The first alternative is the null type, so a default-built value is null. Arrays and objects
    // sit behind shared pointers because the type is still incomplete here; copies of a value
    // therefore share the same container.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>> v;
    bool IsNumber() const { return std::holds_alternative<double>(v); }
    // NaN compares unequal to everything, itself included, so an equality check on a missing or
    // non-numeric member fails instead of matching a default such as 0.
    double Number() const { return IsNumber() ? std::get<double>(v) : NAN; }
    bool IsBool() const { return std::holds_alternative<bool>(v); }
    bool Bool() const { return IsBool() && std::get<bool>(v); }
    std::string String() const { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }
    // Null for anything but an array, so test the pointer before using it; an empty array gives a
    // valid pointer.
    const JsonArray* Array() const {
        auto p = std::get_if<std::shared_ptr<JsonArray>>(&v);
        return p ? p->get() : nullptr;
    }
    const JsonObject* Object() const {
        auto p = std::get_if<std::shared_ptr<JsonObject>>(&v);
        return p ? p->get() : nullptr;
    }
    // Member by name; a null value when absent.
    const Json& operator[](const std::string& key) const {
        // One shared null value serves every miss, so the returned reference stays valid and
        // lookups can be chained through absent members.
        static const Json none{};
        const JsonObject* o = Object();
        if (!o) return none;
        auto it = o->find(key);
        return it == o->end() ? none : it->second;
    }
    // Tells a member that is present with the value null from one that is absent, which the index
    // operator cannot.
    bool Has(const std::string& key) const { return Object() && Object()->count(key) != 0; }
};

// Keeps a reference to the text, which must outlive the parser. The position is never reset, so
// each text needs its own parser.
class JsonParser {
public:
    explicit JsonParser(const std::string& s) : s_(s) {}
    // Succeeds only if nothing but whitespace follows the value. For "1 2" the output already
    // holds 1, yet the result is false and the position stands at 2.
    bool Parse(Json* out) {
        if (!Value(out)) return false;
        Space();
        return i_ == s_.size();
    }
    size_t Where() const { return i_; }

private:
    void Space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    bool Literal(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    bool Value(Json* out) {
        Space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return Object(out);
        if (c == '[') return Array(out);
        if (c == '"') {
            std::string str;
            if (!String(&str)) return false;
            out->v = str;
            return true;
        }
        if (Literal("true")) return out->v = true, true;
        if (Literal("false")) return out->v = false, true;
        if (Literal("null")) return out->v = nullptr, true;
        // Whatever is left must be a number. An unmoved end pointer means no digits were read,
        // which also rejects a stray bracket or comma.
        char* end = nullptr;
        const double d = std::strtod(s_.c_str() + i_, &end);
        if (end == s_.c_str() + i_) return false;
        i_ = static_cast<size_t>(end - s_.c_str());
        out->v = d;
        return true;
    }
    // Callers make sure a character is left. The check for the opening quote matters for object
    // keys, which arrive here untested.
    bool String(std::string* out) {
        if (s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\') {
                if (++i_ >= s_.size()) return false;
                if (s_[i_] == 'u') {
                    if (i_ + 4 >= s_.size()) return false;
                    out->push_back(static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16)));
                    i_ += 5;
                    continue;
                }
            }
            out->push_back(s_[i_++]);
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        return true;
    }
    bool Array(Json* out) {
        auto a = std::make_shared<JsonArray>();
        ++i_;
        Space();
        // The empty array needs its own exit because the loop below demands a value first; for the
        // same reason "[1,]" is rejected.
        if (i_ < s_.size() && s_[i_] == ']') return ++i_, out->v = a, true;
        for (;;) {
            Json e;
            if (!Value(&e)) return false;
            a->push_back(e);
            Space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != ']') return false;
            ++i_;
            out->v = a;
            return true;
        }
    }
    // The output is set only at the closing brace. A repeated key overwrites the earlier one, so
    // {"a":1,"a":2} ends with a = 2.
    bool Object(Json* out) {
        auto o = std::make_shared<JsonObject>();
        ++i_;
        Space();
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, out->v = o, true;
        for (;;) {
            Space();
            std::string key;
            if (i_ >= s_.size() || !String(&key)) return false;
            Space();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            Json e;
            if (!Value(&e)) return false;
            (*o)[key] = e;
            Space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] != '}') return false;
            ++i_;
            out->v = o;
            return true;
        }
    }

    const std::string& s_;
    size_t i_ = 0;
};

}  // namespace testjson
