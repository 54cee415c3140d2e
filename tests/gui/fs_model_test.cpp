// The folder model: its refills under Qt's model checker with indexes kept across them, what each
// column and role gives, the changed folders of a refill, and the sorted key lists of the rows.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMetaType>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <vector>

#include "gui/shell/FSModel.h"
#include "gui/shell/SortedKeys.h"

namespace nimbora {
namespace {

using Folders = CoreApi::MountedFileSystems;

// Sets the four fields the tests vary or look at; the rest of the record keeps its defaults. The
// mount point follows the name, not the uuid: folder("b", "Alpha") is mounted at /home/user/Alpha.
CoreApi::MountedFS folder(const QString& uuid, const QString& name,
                          CoreApi::FileSystemState state = FileSystemState_Mounted) {
    CoreApi::MountedFS record;
    record.uuid = uuid;
    record.description = name;
    record.mountPoint = QStringLiteral("/home/user/") + name;
    record.state = state;
    return record;
}

// Uses each text both as map key and as the record's own uuid, since the tests look rows up by one
// and read the other. The order in the list carries no meaning: {"h", "c"} is expected to show as
// rows c, h.
Folders folders(std::initializer_list<const char*> uuids) {
    Folders map;
    for (const char* uuid : uuids) {
        const QString key = QString::fromLatin1(uuid);
        map.insert(key, folder(key, QStringLiteral("name of ") + key));
    }
    return map;
}

// Reads the rows through index() and data() as a view would, so the result shows the row order
// that readers get and not the order of some inner container. Column 0 will do because a role's
// answer does not depend on the column.
QStringList rowUuids(const FSModel& model) {
    QStringList uuids;
    for (int row = 0; row < model.rowCount(); ++row) {
        uuids.append(model.data(model.index(row, 0), FSModel::UuidRole).toString());
    }
    return uuids;
}

// Collects what the model checker reports while it lives.
class ModelCheckerReports {
  public:
    // Has to be constructed before the model checker, whose first checks already run in its own
    // constructor.
    ModelCheckerReports() { previous_ = qInstallMessageHandler(&ModelCheckerReports::collect); }
    // Puts the earlier handler back before emptying the list. The list is static and outlives the
    // object, so without clear() a later test would find this test's reports.
    ~ModelCheckerReports() {
        qInstallMessageHandler(previous_);
        reports().clear();
    }
    // Static because Qt takes a plain function pointer as message handler, so collect() has no
    // object in which to keep what it finds.
    static QStringList& reports() {
        static QStringList collected;
        return collected;
    }

  private:
    // Keeps what comes in the model checker's logging category. Messages of other categories are
    // dropped and not passed on to previous_, so ordinary Qt warnings stay silent while the object
    // lives.
    static void collect(QtMsgType, const QMessageLogContext& context, const QString& message) {
        if (QLatin1String(context.category) == QLatin1String("qt.modeltest")) reports().append(message);
    }
    QtMessageHandler previous_;
};

// Follows one persistent index per folder through a chain of refills on the same model. After each
// refill an index must either sit on its own folder's new row or be invalid; pointing at another
// folder would be the worst outcome, because a reader would then act on the wrong one.
TEST(FSModelTest, RefillsThatAddRemoveAndReorderKeepTheModelSoundAndIndexesWithTheirFolder) {
    // Declared first and so destroyed last: the handler stays in place for the whole life of the
    // model and its tester.
    const ModelCheckerReports checker;
    FSModel model;
    // Warning mode logs a broken rule instead of aborting the process, which lets the handler
    // above collect it and the test print it at the end.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // The spies tell a layout change from a reset. A reset would invalidate the persistent
    // indexes, and views would lose selection and scroll position with them.
    QSignalSpy aboutToChange(&model, &QAbstractItemModel::layoutAboutToBeChanged);
    QSignalSpy changed(&model, &QAbstractItemModel::layoutChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy dataChanged(&model, &QAbstractItemModel::dataChanged);

    // Each refill in turn. Each folder shown keeps a persistent index in column 1; once its folder
    // is gone the index stays invalid, also when the folder comes back (it then gets a new one).
    const std::vector<Folders> refills = {
        folders({"c", "e", "g"}),
        folders({"a", "c", "e", "g"}),  // a new first row moves every row down
        folders({"a", "e", "g", "h"}),  // one gone from the middle, one added last
        folders({"a", "e", "g", "h"}),  // unchanged
        folders({"0", "b", "c", "h"}),  // two gone, three added, "c" back at its sorted place
        folders({}),                    // all gone
        folders({"h", "c"}),            // back again
    };
    std::map<QString, QPersistentModelIndex> kept;
    int refill = 0;
    for (const Folders& map : refills) {
        SCOPED_TRACE(refill++);
        // Validity has to be noted before the refill, since afterwards an index lost just now
        // looks the same as one lost long ago. "c" shows the difference: it goes in the third
        // refill and returns in the fifth, where its old index was already invalid and must stay
        // so although the map holds "c" again.
        std::map<QString, bool> validBefore;
        for (const auto& [uuid, index] : kept) validBefore[uuid] = index.isValid();
        model.setMountedFileSystems(map);
        EXPECT_EQ(rowUuids(model), map.keys());
        for (const auto& [uuid, index] : kept) {
            SCOPED_TRACE(uuid.toStdString());
            // Both conditions are needed: the index was alive before this refill and its folder is
            // still there after it. The row is compared with a fresh lookup, the column with the
            // one the index was made in.
            if (validBefore[uuid] && map.contains(uuid)) {
                EXPECT_EQ(index.row(), model.indexOfUuid(uuid).row());
                EXPECT_EQ(index.column(), 1);
                EXPECT_EQ(index.data(FSModel::UuidRole).toString(), uuid);
            } else {
                EXPECT_FALSE(index.isValid());
            }
        }
        // Runs after the checks on purpose. Giving a returned folder its new index any earlier
        // would overwrite the stale one before it was seen to be still invalid.
        for (const QString& uuid : map.keys()) {
            if (kept.count(uuid) == 0 || !kept[uuid].isValid()) {
                // The lookup's own index is in column 2, so just its row is taken and paired with
                // column 1. That way the check on the column shows that a refill moves rows and
                // leaves columns alone.
                kept[uuid] = QPersistentModelIndex(model.index(model.indexOfUuid(uuid).row(), 1));
            }
        }
    }
    // Seven refills give seven pairs of signals: the unchanged one and the emptying one announce a
    // layout change like the others.
    EXPECT_EQ(aboutToChange.count(), static_cast<int>(refills.size()));
    EXPECT_EQ(changed.count(), static_cast<int>(refills.size()));
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(dataChanged.count(), 0);
    // Must be read while the checker object lives, because its destructor empties the list.
    EXPECT_TRUE(ModelCheckerReports::reports().isEmpty())
        << ModelCheckerReports::reports().join('\n').toStdString();
}

// Gives each field a value of its own, so that two swapped columns or roles cannot pass unnoticed,
// and reads them from a model with a single row.
TEST(FSModelTest, ColumnsAndRolesGiveTheRecordsFields) {
    CoreApi::MountedFS record;
    record.description = QStringLiteral("Fotos é");
    record.mountPoint = QStringLiteral("/home/ü/Fotos");
    record.localPath = QStringLiteral("/srv/local/Fotos");
    record.uuid = QStringLiteral("u-1");
    record.ownerUUID = QStringLiteral("owner-1");
    record.originUUID = QStringLiteral("machine-1");
    // Larger than 32 bits can hold: the value is 1099511627783, and cut to 32 bits it would read
    // 7.
    record.size = (quint64{1} << 40) + 7;
    record.folderType = 5;
    record.state = FileSystemState_CloudifyingSyncOrBackup;
    record.wasMounted = true;
    FSModel model;
    model.setMountedFileSystems({{record.uuid, record}});

    const QVariant state = QVariant::fromValue(record.state);
    // An empty value stands for an invalid variant, which is how a model says that it has nothing
    // for a role.
    struct Case {
        int column;
        int role;
        QVariant value;
    };
    // The role rows use a column whose display value is a different field, for example NameRole in
    // column 0, which displays the local path. A role answered by column would therefore fail.
    // Columns 9 and 12 lie past the nine columns and give the description; the last four rows are
    // roles the model does not answer.
    const Case cases[] = {
        {0, Qt::DisplayRole, record.localPath},
        {1, Qt::DisplayRole, record.mountPoint},
        {2, Qt::DisplayRole, record.uuid},
        {3, Qt::DisplayRole, QVariant::fromValue(record.size)},
        {4, Qt::DisplayRole, record.ownerUUID},
        {5, Qt::DisplayRole, 5},
        {6, Qt::DisplayRole, state},
        {7, Qt::DisplayRole, true},
        {8, Qt::DisplayRole, record.originUUID},
        {9, Qt::DisplayRole, record.description},
        {12, Qt::DisplayRole, record.description},
        {0, FSModel::NameRole, record.description},
        {8, FSModel::MountPointRole, record.mountPoint},
        {1, FSModel::UuidRole, record.uuid},
        {2, FSModel::SizeRole, QVariant::fromValue(record.size)},
        {3, FSModel::OwnerRole, record.ownerUUID},
        {4, FSModel::TypeRole, 5},
        {5, FSModel::StateRole, state},
        {6, FSModel::WasMountedRole, true},
        {7, FSModel::OriginRole, record.originUUID},
        {0, Qt::EditRole, {}},
        {0, Qt::ToolTipRole, {}},
        {0, Qt::UserRole, {}},
        {0, FSModel::OriginRole + 1, {}},
    };
    // Columns past the last are reached as a reader's own index would reach them.
    struct WideModel : FSModel {
        using FSModel::createIndex;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << ", role " << c.role);
        const QModelIndex index = static_cast<WideModel&>(model).createIndex(0, c.column);
        const QVariant value = model.data(index, c.role);
        // The types are compared as well because QVariant's equality converts between numbers: an
        // int 5 equals a 64-bit 5, so the value check alone would miss a changed type.
        EXPECT_EQ(value.metaType(), c.value.metaType());
        EXPECT_EQ(value, c.value);
    }
    // The state must come back out as the enumeration. qvariant_cast() gives a default value when
    // a variant does not convert, hence a state that the record was given explicitly.
    EXPECT_EQ(qvariant_cast<CoreApi::FileSystemState>(model.data(model.index(0, 6))),
              FileSystemState_CloudifyingSyncOrBackup);
    // Ties the registered name to the type. fromName() finds registered types and gives an invalid
    // one for an unknown name, so renaming the type or its registration shows up here.
    EXPECT_EQ(QMetaType::fromName("CoreInterface::FileSystemState"),
              QMetaType::fromType<CoreApi::FileSystemState>());
}

TEST(FSModelTest, EmptyModelsUnknownUuidsAndChildIndexesGiveNothing) {
    FSModel model;
    EXPECT_EQ(model.columnCount(), FSModel::kColumnCount);
    // Fills the model before emptying it, so that rows or keys left over from the first refill
    // would be seen below.
    model.setMountedFileSystems(folders({"a", "B"}));
    model.setMountedFileSystems({});
    EXPECT_EQ(model.rowCount(), 0);
    // The number itself, beside the constant checked above: a change to kColumnCount has to be
    // made here too.
    EXPECT_EQ(model.columnCount(), 9);
    EXPECT_FALSE(model.indexOfUuid(QStringLiteral("a")).isValid());
    // A failed lookup may be handed straight to data(): the invalid index gives an invalid
    // variant, and a caller needs no check in between.
    EXPECT_FALSE(model.data(model.indexOfUuid(QStringLiteral("a")), FSModel::NameRole).isValid());
    EXPECT_TRUE(model.keySet().isEmpty());
    EXPECT_TRUE(model.folderKeys().isEmpty());

    // Ascending uuid order, whatever the names; lookups compare case.
    Folders map;
    // The names are chosen to sort differently: by name the rows would be b, a, B (Alpha, Mike,
    // zulu), while by uuid they are B, a, b, capitals coming before small letters.
    map.insert(QStringLiteral("b"), folder(QStringLiteral("b"), QStringLiteral("Alpha")));
    map.insert(QStringLiteral("B"), folder(QStringLiteral("B"), QStringLiteral("zulu")));
    map.insert(QStringLiteral("a"), folder(QStringLiteral("a"), QStringLiteral("Mike")));
    model.setMountedFileSystems(map);
    EXPECT_EQ(rowUuids(model), (QStringList{"B", "a", "b"}));
    // A lookup gives an index in column 2, the one that displays the uuid; here "b" is in row 2 as
    // well.
    EXPECT_EQ(model.indexOfUuid(QStringLiteral("b")), model.index(2, 2));
    EXPECT_FALSE(model.indexOfUuid(QStringLiteral("A")).isValid());
    EXPECT_EQ(model.keySet(), (QSet<QString>{"a", "b", "B"}));
    // Sorted before comparing, so the test asks for no particular order of folderKeys().
    QStringList keys = model.folderKeys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"B", "a", "b"}));

    // A valid index as parent stands for a child level. The model is flat, so a row has no rows,
    // columns or child indexes below it; otherwise a tree view would offer to open it.
    const QModelIndex row = model.index(0, 0);
    EXPECT_EQ(model.rowCount(row), 0);
    EXPECT_EQ(model.columnCount(row), 0);
    EXPECT_FALSE(model.index(0, 0, row).isValid());
}

// Compares two refills of one model. A key is named when its folder is new or one of its fields
// differs; folders that are gone, or that merely moved to another row, are not named.
TEST(FSModelTest, ChangedKeysNameTheFoldersARefillAddedOrChanged) {
    // Takes the map by value, so the shared starting map stays as it is. The uuid must be in it
    // already, because operator[] would otherwise add a nearly empty record.
    const auto withState = [](Folders map, const char* uuid, CoreApi::FileSystemState state) {
        map[QString::fromLatin1(uuid)].state = state;
        return map;
    };
    const auto withSize = [](Folders map, const char* uuid, quint64 size) {
        map[QString::fromLatin1(uuid)].size = size;
        return map;
    };
    const Folders three = folders({"a", "b", "c"});
    struct Case {
        const char* name;
        Folders before;
        Folders after;
        QStringList changed;
    };
    // In "two, in row order" the state of c is changed before the size of a, and the answer is
    // still a, c. In "added" a2 sorts between a and b, which moves b and c down without naming
    // them; in "removed" c moves up from row 2 to row 1 and is not named either.
    const Case cases[] = {
        {"first fill", {}, three, {"a", "b", "c"}},
        {"unchanged", three, three, {}},
        {"one state", three, withState(three, "b", FileSystemState_CloudifyingZededuvi), {"b"}},
        {"two, in row order",
         three,
         withSize(withState(three, "c", FileSystemState_Removed), "a", 9),
         {"a", "c"}},
        {"added", three, folders({"a", "a2", "b", "c"}), {"a2"}},
        {"removed", three, folders({"a", "c"}), {}},
        {"renamed",
         three,
         [&] {
             // Changes the description alone, so a comparison that looked at state and size would
             // not be enough to pass.
             Folders map = three;
             map[QStringLiteral("a")].description = QStringLiteral("other");
             return map;
         }(),
         {"a"}},
        {"emptied", three, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case: the first refill sets what the second is compared with, and
        // changedKeys() speaks of the second.
        FSModel model;
        model.setMountedFileSystems(c.before);
        model.setMountedFileSystems(c.after);
        EXPECT_EQ(model.changedKeys(), c.changed);
        // A reader goes from a changed key to its row, so each named key must be found in the
        // refilled model.
        for (const QString& uuid : c.changed) EXPECT_TRUE(model.indexOfUuid(uuid).isValid());
    }

    // A folder that went and came back is new to the refill that brings it back.
    FSModel model;
    // Between the two full maps "b" is missing, and the last refill is compared with that middle
    // state, not with the first. The records of a and c are the same throughout and so are not
    // named.
    model.setMountedFileSystems(three);
    model.setMountedFileSystems(folders({"a", "c"}));
    model.setMountedFileSystems(three);
    EXPECT_EQ(model.changedKeys(), QStringList{"b"});
}

// insert() returns the place the key was put at. With equal keys that is in front of the ones
// already there, the same place indexOf() then reports, so callers can use either as the row of
// the first.
TEST(SortedKeysTest, ANewKeyGoesInFrontOfItsEqualsAndLookupsGiveTheFirst) {
    struct Case {
        const char* name;
        std::vector<QString> inserted;
        std::vector<int> places;  // what each insert returned
        std::vector<QString> sorted;
    };
    // Traced for "equal keys": m goes to 0, the second m in front of it to 0, a to 0, the third m
    // in front of the other two to 1, and z behind all four to 4. In "text order" the strings
    // compare by character code, so "10" precedes "9" and é follows z.
    const Case cases[] = {
        {"ascending", {"a", "b", "c"}, {0, 1, 2}, {"a", "b", "c"}},
        {"descending", {"c", "b", "a"}, {0, 0, 0}, {"a", "b", "c"}},
        {"equal keys", {"m", "m", "a", "m", "z"}, {0, 0, 0, 1, 4}, {"a", "m", "m", "m", "z"}},
        {"text order", {"é", "z", "Z", "10", "9"}, {0, 0, 0, 0, 1}, {"10", "9", "Z", "z", "é"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortedKeys<QString> keys;
        std::vector<int> places;
        for (const QString& key : c.inserted) places.push_back(keys.insert(key));
        EXPECT_EQ(places, c.places);
        std::vector<QString> sorted;
        for (int i = 0; i < keys.size(); ++i) sorted.push_back(keys.at(i));
        EXPECT_EQ(sorted, c.sorted);
    }

    SortedKeys<double> sizes;
    // The sizes end up as 0, 5, 5, 5, 1e12 and the types as 0, 4, 4, 5, which gives the positions
    // in the table below.
    for (double size : {5.0, 1e12, 0.0, 5.0, 5.0}) sizes.insert(size);
    SortedKeys<int> types;
    for (int type : {4, 0, 5, 4}) types.insert(type);
    struct Lookup {
        double size;
        int sizeIndex;  // indexOf; -1 absent
        int type;
        int typeIndex;
    };
    // The absent keys are one between two stored values and one above the largest, for which a
    // search that returned the insertion place would answer 1 or the size instead of -1.
    const Lookup lookups[] = {
        {0.0, 0, 0, 0}, {5.0, 1, 4, 1}, {1e12, 4, 5, 3}, {4.0, -1, 3, -1}, {2e12, -1, 9, -1}};
    for (const Lookup& l : lookups) {
        EXPECT_EQ(sizes.indexOf(l.size), l.sizeIndex) << l.size;
        EXPECT_EQ(types.indexOf(l.type), l.typeIndex) << l.type;
    }
    // remove() takes out one of several equal keys at a time: 0, 4, 4, 5 becomes 0, 4, 5 and then
    // 0, 5, after which there is no 4 left and it returns false.
    EXPECT_TRUE(types.remove(4));
    EXPECT_EQ(types.indexOf(4), 1);
    EXPECT_TRUE(types.remove(4));
    EXPECT_FALSE(types.remove(4));
    EXPECT_EQ(types.indexOf(5), 1);
    EXPECT_EQ(types.size(), 2);
    types.clear();
    EXPECT_TRUE(types.isEmpty());
    EXPECT_EQ(types.indexOf(0), -1);
    EXPECT_FALSE(types.remove(0));
}

// Runs the same random steps on SortedKeys and on a plain sorted vector, which is slow but easy to
// trust, and compares the answers at each step. The seed is fixed so that a failing step can be
// met again.
TEST(SortedKeysTest, ManyInsertsAndRemovesAgreeWithASortedVector) {
    std::mt19937 random(29);
    std::uniform_int_distribution<int> value(0, 800);  // many equal keys among thousands
    SortedKeys<int> keys;
    std::vector<int> reference;
    // ASSERT leaves just this lambda, not the test around it; a difference found here still marks
    // the test as failed.
    const auto sameKeys = [&] {
        ASSERT_EQ(keys.size(), static_cast<int>(reference.size()));
        for (int i = 0; i < keys.size(); ++i) ASSERT_EQ(keys.at(i), reference[static_cast<std::size_t>(i)]);
    };
    // Grow to some thousands (one step in three removes a key that may be absent), then drain.
    for (int step = 0; step < 9000; ++step) {
        const int key = value(random);
        // The first element not less than key serves twice: as the place where a new key must go,
        // in front of its equals, and as the index of the first equal key if there is one.
        const auto at = std::lower_bound(reference.begin(), reference.end(), key);
        const bool present = at != reference.end() && *at == key;
        // Steps 2, 5, 8 and so on remove, the others insert. That is 6000 inserts against at most
        // 3000 removals, so at least 3000 keys remain for the draining.
        if (step % 3 == 2) {
            ASSERT_EQ(keys.indexOf(key), present ? static_cast<int>(at - reference.begin()) : -1) << step;
            ASSERT_EQ(keys.remove(key), present) << step;
            // The iterator is still good here, since the calls on keys do not touch the vector. It
            // must not be used after the erase or the insert.
            if (present) reference.erase(at);
        } else {
            ASSERT_EQ(keys.insert(key), static_cast<int>(at - reference.begin())) << step;
            reference.insert(at, key);
        }
        if (step % 1000 == 0) sameKeys();
    }
    sameKeys();
    // Draws a position and not a value, so the key is present each time, one key goes per step,
    // and the loop is sure to end.
    for (int step = 0; !reference.empty(); ++step) {
        const int key =
            reference[std::uniform_int_distribution<std::size_t>(0, reference.size() - 1)(random)];
        const auto at = std::lower_bound(reference.begin(), reference.end(), key);
        ASSERT_EQ(keys.indexOf(key), static_cast<int>(at - reference.begin())) << step;
        ASSERT_TRUE(keys.remove(key)) << step;
        reference.erase(at);
        if (step % 1000 == 0) sameKeys();
    }
    // A container drained by single removals must be usable like a new one, with the next key at
    // place 0.
    EXPECT_TRUE(keys.isEmpty());
    EXPECT_EQ(keys.insert(3), 0);
}

}  // namespace
}  // namespace nimbora
