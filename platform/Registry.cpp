/*
 * Keeps registry keys in one text store: a header line, then for each key one encoded "key" line
 * followed by its "string" or "multi" value lines. Every read parses the whole file through Load.
 * Every write goes through Change, which parses the text given by UpdateFileLocked, applies a
 * callback and serializes the result back. Keys and values are indexed by ASCII-lowercased path or
 * name and keep a spelling for output. The machine keys and the keys above them count as existing
 * even without an entry in the store.
 */
#include "platform/Registry.h"

#include "platform/AsciiCase.h"
#include "platform/FileUpdate.h"
#include "platform/Root.h"
#include "platform/Tokens.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

namespace qbx::platform {
namespace {

// Parse accepts only this exact text as the first line.
constexpr std::string_view StoreHeader = "qbx-registry 1";
constexpr std::string_view StringKind = "string";
constexpr std::string_view MultiKind = "multi";

// IsMachineKey tests whether one of these lies at or below a path, so the folders above them are
// protected too.
constexpr std::array<std::string_view, 4> MachineKeys = {
    "HKEY_LOCAL_MACHINE\\SOFTWARE",
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager",
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services",
    "HKEY_LOCAL_MACHINE",
};

// "A\\B\" → "A\B": empty parts are dropped.
std::string CanonicalPath(std::string_view path) {
    std::string canonical;
    while (!path.empty()) {
        const std::size_t end = path.find('\\');
        const std::string_view part = path.substr(0, end);
        // With no backslash left, the whole rest is one part and the loop ends.
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (part.empty()) continue;
        if (!canonical.empty()) canonical += '\\';
        canonical += part;
    }
    return canonical;
}

// Both arguments must already be folded; the boundary test keeps "a\bc" from counting as below
// "a\b".
bool IsBelowOrSame(std::string_view foldedPath, std::string_view foldedTop) {
    return foldedPath == foldedTop || (foldedPath.starts_with(foldedTop) && foldedPath.size() > foldedTop.size() &&
                                       foldedPath[foldedTop.size()] == '\\');
}

// Example: "hkey_local_machine\system" is a prefix of the Session Manager key at a backslash, so
// it is true; "hkey_local_machine\software\x" lies below SOFTWARE rather than above it, so it is
// false.
bool IsMachineKey(std::string_view foldedPath) {
    return std::any_of(MachineKeys.begin(), MachineKeys.end(),
                       [&](std::string_view key) { return IsBelowOrSame(LowerAscii(key), foldedPath); });
}

// A "string" value holds exactly one item (Parse requires three tokens, WriteString passes one); a
// "multi" value may hold any number, including none.
struct Value {
    std::string name;
    bool multi = false;
    std::vector<std::string> items;
};

// path keeps the spelling the key had when it was first created.
struct Key {
    std::string path;
    std::map<std::string, Value> values;  // by folded name
};

struct Store {
    std::map<std::string, Key> keys;  // by folded path

    // A machine key counts as present even when keys has no entry for it.
    bool Has(const std::string& path) const {
        const std::string folded = LowerAscii(path);
        return keys.contains(folded) || IsMachineKey(folded);
    }

    // Creates each prefix that ends before a backslash, then the whole path. For
    // "HKEY_LOCAL_MACHINE\A\B" these are "HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE\A" and the full
    // path. try_emplace leaves existing keys, with their spelling and values, untouched. The path
    // must be canonical.
    Key& Ensure(const std::string& path) {
        std::size_t end = 0;
        do {
            end = path.find('\\', end + 1);
            const std::string above = path.substr(0, end);
            keys.try_emplace(LowerAscii(above), Key{above, {}});
        } while (end != std::string::npos);
        return keys.at(LowerAscii(path));
    }

    // Each line ends with "\n", which Parse requires of every line, including the last.
    std::string Serialize() const {
        std::string text = std::string(StoreHeader) + "\n";
        for (const auto& [folded, key] : keys) {
            text += EncodeLine({"key", key.path}) + "\n";
            for (const auto& [foldedName, value] : key.values) {
                std::vector<std::string> tokens = {std::string(value.multi ? MultiKind : StringKind), value.name};
                tokens.insert(tokens.end(), value.items.begin(), value.items.end());
                text += EncodeLine(tokens) + "\n";
            }
        }
        return text;
    }
};

Failure Damaged(std::size_t line) {
    return Fail("The registry store " + RegistryStorePath().string() + " is damaged (line " + std::to_string(line) +
                ") and reads as empty");
}

// Empty text is an empty store. A value line needs a preceding "key" line. A string line needs
// exactly kind, name and one item, while a multi line takes any number of items after the name.
// Any other line marks the whole store as damaged. When a value name appears twice under one key,
// the later line wins.
Result<Store> Parse(const std::string& text) {
    Store store;
    if (text.empty()) return store;
    Key* current = nullptr;
    std::size_t number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // Text whose last line lacks "\n" is damaged.
        if (end == std::string::npos) return Damaged(number + 1);  // a store always ends with a whole line
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (number == 1) {
            if (line != StoreHeader) return Damaged(number);
            continue;
        }
        const std::optional<std::vector<std::string>> tokens = DecodeLine(line);
        if (!tokens || tokens->size() < 2) return Damaged(number);
        const std::string& kind = (*tokens)[0];
        // A key path that canonicalizes to nothing, such as "\\", is damage rather than a key.
        if (kind == "key" && tokens->size() == 2 && !CanonicalPath((*tokens)[1]).empty()) {
            current = &store.Ensure(CanonicalPath((*tokens)[1]));
        } else if (current != nullptr && ((kind == StringKind && tokens->size() == 3) || kind == MultiKind)) {
            const std::string& name = (*tokens)[1];
            current->values[LowerAscii(name)] = Value{name, kind == MultiKind, {tokens->begin() + 2, tokens->end()}};
        } else {
            return Damaged(number);
        }
    }
    return store;
}

// A missing or unreadable file gives empty text and therefore an empty store, not a failure.
Result<Store> Load() { return Parse(ReadWholeFile(RegistryStorePath()).value_or(std::string())); }

// Applies change to the store under the store's lock. A damaged store is kept aside and the
// change applies to an empty one.
Status Change(const std::function<Status(Store&)>& change) {
    const std::filesystem::path file = RegistryStorePath();
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    return UpdateFileLocked(file, [&](const std::string& current) -> Result<std::string> {
        Result<Store> store = Parse(current);
        if (!store) {
            // The damaged text is copied to "<store>.damaged" before the empty store replaces it.
            // If that copy fails, the change fails with its error.
            if (Status kept = ReplaceFile(file.string() + ".damaged", current); !kept) return Fail(kept.Error());
            store = Store();
        }
        // A failing callback returns its error out of the update, so no new text is produced.
        if (Status changed = change(*store); !changed) return Fail(changed.Error());
        return store->Serialize();
    });
}

Failure KeyDeleted(const std::string& path) { return Fail("The key has been deleted: " + path); }

Failure NoSuchKey(const std::string& path) { return Fail("The key does not exist: " + path); }

// A key that does not exist gives KeyDeleted. An existing key without the value gives the "does
// not exist" error. A machine key with no stored entry exists but has no values.
Result<Value> ReadValue(const std::string& path, std::string_view name) {
    Result<Store> store = Load();
    if (!store) return Fail(store.Error());
    if (!store->Has(path)) return KeyDeleted(path);
    const Failure missing = Fail("The value does not exist: " + std::string(name) + " in " + path);
    const auto key = store->keys.find(LowerAscii(path));
    if (key == store->keys.end()) return missing;
    const auto value = key->second.values.find(LowerAscii(name));
    if (value == key->second.values.end()) return missing;
    return value->second;
}

// Existence is checked inside Change, against the store as read under the lock. Ensure then
// creates the entry for a machine key that had none. The value takes the spelling of the latest
// write.
Status WriteValue(const std::string& path, std::string_view name, bool multi, std::vector<std::string> items) {
    return Change([&](Store& store) -> Status {
        if (!store.Has(path)) return KeyDeleted(path);
        store.Ensure(path).values[LowerAscii(name)] = Value{std::string(name), multi, std::move(items)};
        return Status::Ok();
    });
}

// Example: "hkey_local_machine\\Software\\" canonicalizes to "hkey_local_machine\Software" and
// passes with the caller's spelling; "HKEY_USERS\X" fails.
Result<std::string> CheckedPath(std::string_view path) {
    std::string canonical = CanonicalPath(path);
    const std::string folded = LowerAscii(canonical);
    if (!IsBelowOrSame(folded, LowerAscii(LocalMachine)))
        return Fail("The key is not below " + std::string(LocalMachine) + ": " + std::string(path));
    return canonical;
}

}  // namespace

std::filesystem::path RegistryStorePath() { return RootPath("/etc/qbx/registry"); }

// A damaged store fails here through Load's error, even for machine keys.
Result<RegistryKey> RegistryKey::Open(std::string_view path) {
    Result<std::string> canonical = CheckedPath(path);
    if (!canonical) return Fail(canonical.Error());
    Result<Store> store = Load();
    if (!store) return Fail(store.Error());
    if (!store->Has(*canonical)) return NoSuchKey(*canonical);
    return RegistryKey(*canonical);
}

// Ensure creates the missing keys above as well; keys that already exist stay as they are.
Result<RegistryKey> RegistryKey::Create(std::string_view path) {
    Result<std::string> canonical = CheckedPath(path);
    if (!canonical) return Fail(canonical.Error());
    Status created = Change([&](Store& store) -> Status {
        store.Ensure(*canonical);
        return Status::Ok();
    });
    if (!created) return Fail(created.Error());
    return RegistryKey(*canonical);
}

Result<std::string> RegistryKey::ReadString(std::string_view name) const {
    Result<Value> value = ReadValue(path_, name);
    if (!value) return Fail(value.Error());
    if (value->multi) return Fail("The value is not a string: " + std::string(name));
    // front() relies on a string value having exactly one item.
    return value->items.front();
}

Result<std::vector<std::string>> RegistryKey::ReadMultiString(std::string_view name) const {
    Result<Value> value = ReadValue(path_, name);
    if (!value) return Fail(value.Error());
    if (!value->multi) return Fail("The value is not a multi-string: " + std::string(name));
    return value->items;
}

Status RegistryKey::WriteString(std::string_view name, std::string_view value) const {
    return WriteValue(path_, name, false, {std::string(value)});
}

Status RegistryKey::WriteMultiString(std::string_view name, const std::vector<std::string>& items) const {
    return WriteValue(path_, name, true, items);
}

Status RegistryKey::AppendMultiString(std::string_view name, const std::vector<std::string>& items) const {
    return Change([&](Store& store) -> Status {
        if (!store.Has(path_)) return KeyDeleted(path_);
        // When the value is absent, operator[] inserts a default Value whose empty name is taken
        // as the mark of a new entry and replaced by an empty multi-string.
        Value& value = store.Ensure(path_).values[LowerAscii(name)];
        if (value.name.empty()) value = Value{std::string(name), true, {}};
        if (!value.multi) return Fail("The value is not a multi-string: " + std::string(name));
        value.items.insert(value.items.end(), items.begin(), items.end());
        return Status::Ok();
    });
}

Status RegistryKey::DeleteValue(std::string_view name) const {
    return Change([&](Store& store) -> Status {
        // Has is not consulted here, so a machine key without a stored entry also reports the
        // value as missing.
        const auto key = store.keys.find(LowerAscii(path_));
        if (key == store.keys.end() || key->second.values.erase(LowerAscii(name)) == 0)
            return Fail("The value does not exist: " + std::string(name) + " in " + path_);
        return Status::Ok();
    });
}

Status RegistryKey::DeleteSubKey(std::string_view subKey) const {
    // subKey is relative to this key; "\\" alone canonicalizes to empty and is refused.
    const std::string below = CanonicalPath(subKey);
    if (below.empty()) return Fail("No subkey named");
    const std::string path = path_ + "\\" + below;
    const std::string folded = LowerAscii(path);
    return Change([&](Store& store) -> Status {
        // Example: deleting "System" from HKEY_LOCAL_MACHINE gives a path above the Services key,
        // so it is denied before its existence is checked.
        if (IsMachineKey(folded)) return Fail("Access is denied: " + path);
        if (!store.Has(path)) return NoSuchKey(path);
        // Removes the key and every key below it at a backslash boundary, and their values with
        // them.
        std::erase_if(store.keys, [&](const auto& entry) { return IsBelowOrSame(entry.first, folded); });
        return Status::Ok();
    });
}

}  // namespace qbx::platform
