#pragma once

// Table declarations of the saved meteors, their classifier results and the
// meteor type list.

#include "base/Meteor.h"
#include "database/Orm.h"
#include "database/Records.h"

namespace ov {

// Table "meteor": the stored part of a detected meteor, one row per saved
// event. Event ids are plain row ids without AUTOINCREMENT: after the newest
// event is deleted the next one gets its id again. Existing files and their
// readers rely on this schema, so it stays.
inline auto MeteorTable()
{
    using namespace ov::db;
    using T = Simd::Motion::DetectorRecords::Meteor;
    return MakeTable<T>(
        "meteor", Column("id", &T::id, PrimaryKey()), Column("camid", &T::camid, Default(0)),
        Column("type", &T::type, Default(0)), Column("eventTime", &T::eventTime, Default(0.0)),
        Column("duration", &T::duration, Default(0.0)), Column("group", &T::group, Default(0)),
        Column("beginX", &T::beginX, Default(0)), Column("beginY", &T::beginY, Default(0)),
        Column("endX", &T::endX, Default(0)), Column("endY", &T::endY, Default(0)),
        Column("beginRa", &T::beginRa, Default(0.0)), Column("beginDec", &T::beginDec, Default(0.0)),
        Column("endRa", &T::endRa, Default(0.0)), Column("endDec", &T::endDec, Default(0.0)),
        Column("showerState", &T::showerState, Default(-1)), Column("showerIauNo", &T::showerIauNo, Default(-1)),
        Column("showerCode", &T::showerCode, Default("")), Column("showerScore", &T::showerScore, Default(0.0)),
        Column("showerSol", &T::showerSol, Default(0.0)),
        Column("showerRadiantSep", &T::showerRadiantSep, Default(0.0)),
        Column("showerRadiantRa", &T::showerRadiantRa, Default(0.0)),
        Column("showerRadiantDec", &T::showerRadiantDec, Default(0.0)),
        Column("pixelSpeed", &T::pixelSpeed, Default(0.0)), Column("speed", &T::speed, Default(0.0)),
        Column("magnitude", &T::magnitude, Default(99.0)), Column("picture", &T::picture, Default("")),
        Column("video", &T::video, Default("")), Column("thumbnail", &T::thumbnail, Default("")));
}

// Table "meteorType": declared for existing files; nothing reads or writes it.
inline auto MeteorTypeTable()
{
    using namespace ov::db;
    using T = meteorType;
    return MakeTable<T>("meteorType", Column("id", &T::id, PrimaryKey()), Column("type", &T::type, Default("")));
}

// Table "meteorExtra": the classifier result of a meteor, keyed by its id.
inline auto MeteorExtraTable()
{
    using namespace ov::db;
    using T = MeteorExtra;
    return MakeTable<T>(
        "meteorExtra", Column("meteor_id", &T::meteor_id, PrimaryKey()), Column("rect_left", &T::rect_left, Default(0)),
        Column("rect_top", &T::rect_top, Default(0)), Column("rect_right", &T::rect_right, Default(0)),
        Column("rect_bottom", &T::rect_bottom, Default(0)), Column("yolo_label", &T::yolo_label, Default(-1)),
        Column("yolo_conf", &T::yolo_conf, Default(0.0)), Column("yolo_time", &T::yolo_time, Default(0.0)));
}

}  // namespace ov
