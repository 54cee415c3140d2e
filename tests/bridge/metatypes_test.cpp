// The ten types CoreInterface registers for queued connections: each known by its short name and
// carried intact by a queued signal, connected by name as the GUI does.
#include <gtest/gtest.h>

#include <QMetaType>
#include <QObject>
#include <QVariant>
#include <string>

#include "gui/bridge/AuthResults.h"
#include "gui/bridge/CoreInterface.h"
#include "tests/bridge/BridgeTestSupport.h"
#include "tests/support/drive/DriveTestSupport.h"

namespace nimbora::metatypes_test {

// The short names the GUI's connections use.
using FileSystemState = CoreInterface::FileSystemState;
using ConnectionQuality = CoreInterface::ConnectionQuality;
using FilesystemVersion = CoreInterface::FilesystemVersion;
using FilesystemVersionList = CoreInterface::FilesystemVersionList;
using MountedFS = CoreInterface::MountedFS;
using MountedFSList = CoreInterface::MountedFileSystems;
using AuthResults = NimboraConstants::AuthResults;
using CoreState = CoreInterface::CoreState;
using CallBackArguments = CoreInterface::CoreStateCallBackArguments;
using SearchResults = CoreInterface::SearchResults;

// One overload of the same signal for each type. The parameters are spelled with the short aliases
// because moc records the signature as written, and a connection made by name compares that text.
class Sender : public QObject {
    Q_OBJECT
  signals:
    void send(FileSystemState value);
    void send(ConnectionQuality value);
    void send(FilesystemVersion value);
    void send(FilesystemVersionList value);
    void send(MountedFS value);
    void send(MountedFSList value);
    void send(AuthResults value);
    void send(CoreState value);
    void send(CallBackArguments value);
    void send(SearchResults value);
};

// Keeps what arrived.
class Receiver : public QObject {
    Q_OBJECT
  public:
    // A QVariant can hold any of the ten types, so a single field serves all the slots, and
    // carried() takes the value out again as T.
    QVariant received;
    // Tells carried() whether delivery has happened, both to check that it did not happen too
    // early and to know when to stop waiting.
    bool arrived = false;

  public slots:
    // These overloads mirror the sender's. A type added to one class needs its counterpart in the
    // other, spelled the same way, or the connection by name fails.
    void take(FileSystemState value) { keep(QVariant::fromValue(value)); }
    void take(ConnectionQuality value) { keep(QVariant::fromValue(value)); }
    void take(FilesystemVersion value) { keep(QVariant::fromValue(value)); }
    void take(FilesystemVersionList value) { keep(QVariant::fromValue(value)); }
    void take(MountedFS value) { keep(QVariant::fromValue(value)); }
    void take(MountedFSList value) { keep(QVariant::fromValue(value)); }
    void take(AuthResults value) { keep(QVariant::fromValue(value)); }
    void take(CoreState value) { keep(QVariant::fromValue(value)); }
    void take(CallBackArguments value) { keep(QVariant::fromValue(value)); }
    void take(SearchResults value) { keep(QVariant::fromValue(value)); }

  private:
    void keep(QVariant value) {
        received = std::move(value);
        arrived = true;
    }
};

// Flattens a version into text so that one comparison covers its three fields and a mismatch
// prints them all. The version used below becomes "v1|1700000000000|512".
std::string describe(const FilesystemVersion& version) {
    return version.versionId.toStdString() + "|" + std::to_string(version.time) + "|" +
           std::to_string(version.size);
}

// The value `sent` by the named signal's queued connection, as the receiver got it from the event
// queue (a copy made through the type's registration).
template <class T>
T carried(const char* name, const T& sent) {
    // A new pair for each call, so "arrived" starts out false and nothing from an earlier type can
    // be taken for this one.
    Receiver receiver;
    Sender sender;
    // The leading 2 and 1 are the codes that Qt's SIGNAL and SLOT macros put in front of a
    // signature. They are added by hand because the name is only known at run time: "MountedFS"
    // gives "2send(MountedFS)" and "1take(MountedFS)".
    const std::string signal = std::string("2send(") + name + ")";
    const std::string slot = std::string("1take(") + name + ")";
    // A connection by text is resolved at run time, so a wrong name yields false here instead of a
    // compile error.
    const bool connected =
        QObject::connect(&sender, signal.c_str(), &receiver, slot.c_str(), Qt::QueuedConnection);
    EXPECT_TRUE(connected) << name;
    // The overload is chosen by T while the connection was chosen by name. The two must denote the
    // same type, or the signal goes out on an overload that nobody listens to.
    emit sender.send(sent);
    // A queued call waits in the event queue until this thread processes events. Without this
    // check, a direct delivery would pass the rest of the function just as well.
    EXPECT_FALSE(receiver.arrived) << name << ": delivered at once";
    EXPECT_TRUE(test::processEventsUntil([&] { return receiver.arrived; })) << name;
    // If nothing arrived, the expectation above has already failed and this returns a
    // default-constructed T.
    return receiver.received.value<T>();
}

TEST(MetaTypesTest, EachRegisteredTypeCrossesAQueuedConnectionByItsName) {
    test::driveTestService();
    ASSERT_TRUE(CoreInterface::instance()->initialize());  // registers the names

    // Every field gets a telling value, and some hold text beyond ASCII, so a field lost on the
    // way makes the comparison with the original fail.
    MountedFS folder;
    folder.uuid = "5f0c-uuid";
    folder.description = "Café";
    folder.mountPoint = "/home/u/Nimbora/日本";
    folder.localPath = "/home/u/Music";
    folder.ownerUUID = "owner";
    folder.originUUID = "origin";
    // 2 to the power of 40 does not fit in 32 bits, so a size narrowed on the way would show; the
    // version's time below is too large for 32 bits as well.
    folder.size = 1ull << 40;
    folder.state = FileSystemState_Removing;
    folder.folderType = 4;
    folder.wasMounted = true;
    const FilesystemVersion version{"v1", 1700000000000ull, 512};

    EXPECT_EQ(carried<FileSystemState>("FileSystemState", FileSystemState_CloudifyingSyncOrBackup),
              FileSystemState_CloudifyingSyncOrBackup);
    EXPECT_EQ(carried<ConnectionQuality>("ConnectionQuality", CoreInterface::ConnectionGood),
              CoreInterface::ConnectionGood);
    EXPECT_EQ(describe(carried<FilesystemVersion>("FilesystemVersion", version)), describe(version));
    // The list pairs a filled version with a default one. Only the first is compared in full; the
    // second counts towards the size.
    const FilesystemVersionList versions =
        carried<FilesystemVersionList>("FilesystemVersionList", {version, {}});
    // An assertion rather than an expectation, because the next line indexes the list and must not
    // run on an empty one.
    ASSERT_EQ(versions.size(), 2);
    EXPECT_EQ(describe(versions[0]), describe(version));
    EXPECT_EQ(carried<MountedFS>("MountedFS", folder), folder);
    const MountedFSList list = carried<MountedFSList>("MountedFSList", {{"5f0c-uuid", folder}});
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.value("5f0c-uuid"), folder);
    EXPECT_EQ(carried<AuthResults>("AuthResults", NimboraConstants::AuthFailure),
              NimboraConstants::AuthFailure);
    EXPECT_EQ(carried<CoreState>("CoreState", CoreInterface::MountPointChanged),
              CoreInterface::MountPointChanged);
    // The escapes are UTF-8 bytes. A hex escape takes in every hex digit that follows it, so text
    // placed right after one must not begin with 0-9 or a-f.
    const CallBackArguments arguments = {{"uuid", "u"}, {"mountPoint", "/m/\xc3\xa9"}};
    EXPECT_EQ(carried<CallBackArguments>("CallBackArguments", arguments), arguments);
    const SearchResults found = {{"/m/caf\xc3\xa9.txt", false}, {"/m/\xe6\x97\xa5", true}};
    EXPECT_EQ(carried<SearchResults>("SearchResults", found), found);

    // Each short name is the type's own.
    const struct {
        // The name goes to Qt's registry at run time, while the type beside it is fixed by the
        // compiler, so the two sides of the check are independent.
        const char* name;
        QMetaType type;
    } names[] = {
        {"FileSystemState", QMetaType::fromType<FileSystemState>()},
        {"ConnectionQuality", QMetaType::fromType<ConnectionQuality>()},
        {"FilesystemVersion", QMetaType::fromType<FilesystemVersion>()},
        {"FilesystemVersionList", QMetaType::fromType<FilesystemVersionList>()},
        {"MountedFS", QMetaType::fromType<MountedFS>()},
        {"MountedFSList", QMetaType::fromType<MountedFSList>()},
        {"AuthResults", QMetaType::fromType<AuthResults>()},
        {"CoreState", QMetaType::fromType<CoreState>()},
        {"CallBackArguments", QMetaType::fromType<CallBackArguments>()},
        {"SearchResults", QMetaType::fromType<SearchResults>()},
    };
    // fromName gives an invalid type for a name that was never registered, which differs from
    // every valid type, so a missing name fails here as a wrong one does.
    for (const auto& n : names) EXPECT_EQ(QMetaType::fromName(n.name), n.type) << n.name;
}

}  // namespace nimbora::metatypes_test

#include "metatypes_test.moc"
