#pragma once

// Building blocks of the typed table layer: bound values, the mapping of C++
// member types to SQL storage classes, column references and column
// declarations. database/Orm.h puts them together into tables and storage.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "database/Schema.h"
#include "database/Sqlite.h"

namespace ov::db {

using Blob = std::vector<uint8_t>;

// One bound parameter value; std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

void BindValue(Statement& stmt, int index, const Value& value);

// ---- Member types and their SQL storage class --------------------------------

template <class M>
inline constexpr bool kIsByteVector = false;
template <class E, class A>
inline constexpr bool kIsByteVector<std::vector<E, A>> = std::is_integral_v<E> && sizeof(E) == 1;

// How one member type is stored: its SQL type, how it is bound and read.
template <class M, class Enable = void>
struct FieldTraits;

template <class M>
struct FieldTraits<M, std::enable_if_t<std::is_integral_v<M>>> {
    static constexpr SqlType kType = SqlType::kInteger;
    static Value ToValue(M value) { return static_cast<int64_t>(value); }
    static void Bind(Statement& stmt, int index, M value, const std::string&)
    {
        stmt.BindInt64(index, static_cast<int64_t>(value));
    }
    static M Read(const Statement& stmt, int col)
    {
        const int64_t value = stmt.ColumnInt64(col);
        if constexpr (std::is_same_v<M, bool>) {
            return value != 0;
        } else if constexpr (std::is_same_v<M, uint32_t>) {
            // Read as the configuration file reads an unsigned 32-bit value:
            // a signed 32-bit number taken modulo 2^32 (-1 reads as
            // 4294967295), anything beyond clamped to the nearer end.
            if (value < std::numeric_limits<int32_t>::min()) {
                return 0;
            }
            if (value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
                return std::numeric_limits<uint32_t>::max();
            }
            return static_cast<uint32_t>(value);
        } else {
            // A damaged or foreign file may hold a number the member cannot
            // take: it reads as the nearest value the member can hold instead
            // of wrapping round.
            if (std::cmp_less(value, std::numeric_limits<M>::min())) {
                return std::numeric_limits<M>::min();
            }
            if (std::cmp_greater(value, std::numeric_limits<M>::max())) {
                return std::numeric_limits<M>::max();
            }
            return static_cast<M>(value);
        }
    }
};

template <class M>
struct FieldTraits<M, std::enable_if_t<std::is_floating_point_v<M>>> {
    static constexpr SqlType kType = SqlType::kReal;
    static Value ToValue(M value) { return static_cast<double>(value); }
    static void Bind(Statement& stmt, int index, M value, const std::string& column)
    {
        // SQLite would store NaN as NULL, which a NOT NULL column refuses with
        // a message naming no column. Every non-finite value is refused here,
        // by name; callers make their values finite before writing.
        if (!std::isfinite(value)) {
            throw std::invalid_argument("non-finite value for column " + column);
        }
        stmt.BindDouble(index, static_cast<double>(value));
    }
    static M Read(const Statement& stmt, int col)
    {
        const double value = stmt.ColumnDouble(col);
        // Narrowing a double beyond the member's range is undefined: such a
        // cell reads as the largest finite value of its sign.
        constexpr double kMax = static_cast<double>(std::numeric_limits<M>::max());
        return static_cast<M>(std::clamp(value, -kMax, kMax));
    }
};

template <>
struct FieldTraits<std::string> {
    static constexpr SqlType kType = SqlType::kText;
    static Value ToValue(const std::string& value) { return value; }
    static void Bind(Statement& stmt, int index, const std::string& value, const std::string&)
    {
        stmt.BindText(index, value);
    }
    static std::string Read(const Statement& stmt, int col) { return stmt.ColumnText(col); }
};

template <class M>
struct FieldTraits<M, std::enable_if_t<kIsByteVector<M>>> {
    static constexpr SqlType kType = SqlType::kBlob;
    static std::span<const uint8_t> Bytes(const M& value)
    {
        return {reinterpret_cast<const uint8_t*>(value.data()), value.size()};
    }
    static Value ToValue(const M& value)
    {
        auto bytes = Bytes(value);
        return Blob(bytes.begin(), bytes.end());
    }
    static void Bind(Statement& stmt, int index, const M& value, const std::string&)
    {
        stmt.BindBlob(index, Bytes(value));
    }
    static M Read(const Statement& stmt, int col)
    {
        Blob bytes = stmt.ColumnBlob(col);
        if constexpr (std::is_same_v<M, Blob>) {
            return bytes;
        } else {
            M out(bytes.size());
            if (!bytes.empty()) {
                std::memcpy(out.data(), bytes.data(), bytes.size());
            }
            return out;
        }
    }
};

// A plain C++ value given to a condition or a SET, as a bound value.
template <class V>
Value ToValue(const V& value)
{
    if constexpr (std::is_same_v<V, Value>) {
        return value;
    } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
        return std::monostate{};
    } else if constexpr (std::is_convertible_v<const V&, std::string_view> && !kIsByteVector<V>) {
        return std::string(std::string_view(value));
    } else {
        return FieldTraits<V>::ToValue(value);
    }
}

// ---- Column references --------------------------------------------------------

// Identity of a bound member (data member or getter): the type and bytes of
// its member pointer. Lets a condition name a column by its member.
struct ColumnKey {
    std::type_index type = typeid(void);
    std::array<unsigned char, 16> bytes{};

    bool operator==(const ColumnKey& other) const { return type == other.type && bytes == other.bytes; }
};

template <class P>
ColumnKey MakeColumnKey(P pointer)
{
    static_assert(sizeof(P) <= 16, "member pointer larger than expected");
    ColumnKey key;
    key.type = typeid(P);
    std::memcpy(key.bytes.data(), &pointer, sizeof(P));
    return key;
}

// A column named through the member it binds: Col(&Meteor::eventTime).
template <class C, class M>
struct ColumnRef {
    using Record = C;
    using Type = M;
    ColumnKey key;
};

template <class C, class M>
requires(!std::is_function_v<M>) ColumnRef<C, M> Col(M C::*member)
{
    return {MakeColumnKey(member)};
}

// A column bound to a getter/setter pair, named through its getter.
template <class C, class R>
ColumnRef<C, std::decay_t<R>> Col(R (C::*getter)() const)
{
    return {MakeColumnKey(getter)};
}

template <class X>
inline constexpr bool kIsColumnRef = false;
template <class C, class M>
inline constexpr bool kIsColumnRef<ColumnRef<C, M>> = true;

// ---- Column declarations ------------------------------------------------------

// Column option: this column is the table's INTEGER PRIMARY KEY.
struct PrimaryKeyOption {};
inline PrimaryKeyOption PrimaryKey()
{
    return {};
}

// Column option: DEFAULT <literal>. Numbers are written as numbers (bools as
// 1 and 0) and texts quoted, whatever the column's own type.
struct DefaultOption {
    std::string sql;
};

template <class V>
DefaultOption Default(const V& value)
{
    if constexpr (std::is_same_v<V, bool>) {
        return {value ? "1" : "0"};
    } else if constexpr (std::is_integral_v<V>) {
        return {std::to_string(value)};
    } else if constexpr (std::is_floating_point_v<V>) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("non-finite column default");
        }
        std::array<char, 64> buffer{};
        auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        std::string text(buffer.data(), end);
        // Keep a REAL default visibly real ("10.0", not "10").
        if (text.find_first_of(".e") == std::string::npos) {
            text += ".0";
        }
        return {text};
    } else {
        return {QuoteText(std::string_view(value))};
    }
}

// Reads and writes a data member.
template <class C, class M>
struct MemberAccess {
    using Type = M;
    M C::*member;
    const M& Get(const C& object) const { return object.*member; }
    void Set(C& object, M&& value) const { object.*member = std::move(value); }
    ColumnKey Key() const { return MakeColumnKey(member); }
};

// Reads and writes through a getter/setter pair.
template <class C, class R, class S>
struct AccessorAccess {
    using Type = std::decay_t<R>;
    R (C::*getter)() const;
    S setter;
    Type Get(const C& object) const { return (object.*getter)(); }
    void Set(C& object, Type&& value) const { (object.*setter)(std::move(value)); }
    ColumnKey Key() const { return MakeColumnKey(getter); }
};

// A column as declared, before it is bound to its table.
template <class Access>
struct ColumnDecl {
    std::string name;
    Access access;
    bool primaryKey = false;
    std::optional<std::string> defaultSql;
};

namespace detail {
template <class Decl>
void ApplyOption(Decl& decl, PrimaryKeyOption)
{
    decl.primaryKey = true;
}
template <class Decl>
void ApplyOption(Decl& decl, const DefaultOption& option)
{
    decl.defaultSql = option.sql;
}
}  // namespace detail

// Column("camid", &Meteor::camid, Default(0))
template <class C, class M, class... Options>
requires(!std::is_function_v<M>) ColumnDecl<MemberAccess<C, M>> Column(std::string name, M C::*member,
                                                                       Options... options)
{
    ColumnDecl<MemberAccess<C, M>> decl{std::move(name), {member}, false, std::nullopt};
    (detail::ApplyOption(decl, options), ...);
    return decl;
}

// Column("autoRecalibrationMinStars", &CamCfg::GetX, &CamCfg::SetX, Default(20))
template <class C, class R, class S, class... Options>
ColumnDecl<AccessorAccess<C, R, S>> Column(std::string name, R (C::*getter)() const, S setter, Options... options)
{
    ColumnDecl<AccessorAccess<C, R, S>> decl{std::move(name), {getter, setter}, false, std::nullopt};
    (detail::ApplyOption(decl, options), ...);
    return decl;
}

// A column of record T, type-erased so that a table can hold them in a list.
template <class T>
class ColumnBase {
public:
    virtual ~ColumnBase() = default;
    virtual void Bind(Statement& stmt, int index, const T& object) const = 0;
    virtual void Read(const Statement& stmt, int col, T& object) const = 0;

    ColumnSchema schema;
    ColumnKey key;
    std::string qualifiedName;  // "table"."column", for SQL and messages
};

template <class T, class Access>
class BoundColumn final : public ColumnBase<T> {
public:
    using Type = typename Access::Type;
    explicit BoundColumn(Access access) : access_(access) {}

    void Bind(Statement& stmt, int index, const T& object) const override
    {
        FieldTraits<Type>::Bind(stmt, index, access_.Get(object), this->qualifiedName);
    }
    void Read(const Statement& stmt, int col, T& object) const override
    {
        access_.Set(object, FieldTraits<Type>::Read(stmt, col));
    }

private:
    Access access_;
};

// Table option: one UNIQUE constraint over the named columns, in this order.
template <class... Refs>
struct UniqueOption {
    std::tuple<Refs...> columns;
};

template <class... Refs>
requires(kIsColumnRef<Refs>&&...) UniqueOption<Refs...> Unique(Refs... columns)
{
    return {{columns...}};
}

}  // namespace ov::db
