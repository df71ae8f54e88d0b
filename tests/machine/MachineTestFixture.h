/*
 * MachineTestFixture.h - a machine on a fresh state folder with the two
 * fixture drivers bound, and small helpers for reading the fixture log.
 * The kernel fixture underneath fails a test for any verifier violation or
 * pool block left behind; destroying the machine in TearDown unloads every
 * driver (each followed by its leak check) before that.
 */
#pragma once

#include "FixtureDrivers.h"

#include <KernelTestFixture.h>
#include <Machine/Machine.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

constexpr ULONG FixFuncTag = 'cnuF';

class MachineTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        FixtureReset();
        const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
        Folder = std::filesystem::temp_directory_path() /
                 ("tavik-machine-" + std::to_string(getpid()) + "-" + Info->name());
        std::filesystem::remove_all(Folder);
    }

    void TearDown() override
    {
        Machine.reset();
        std::filesystem::remove_all(Folder);
        KernelTest::TearDown();
    }

    tavik::machine::Machine &Boot()
    {
        Machine = std::make_unique<tavik::machine::Machine>(tavik::machine::Machine::Options{Folder});
        Machine->bindDriver(FIXTURE_BUS_HARDWARE_ID, {u"FixBus", FixBusDriverEntry});
        Machine->bindDriver(FIXTURE_CHILD_COMPATIBLE_ID,
                            {u"FixFunc", FixFuncDriverEntry, {}, tavik::machine::kMediaClassGuid, {FixFuncTag}});
        return *Machine;
    }

    std::u16string AddBus()
    {
        KH_ROOT_DEVICE Bus;
        Bus.DeviceId = u"ROOT\\FIXBUS";
        Bus.HardwareIds = {FIXTURE_BUS_HARDWARE_ID};
        Bus.Description = u"Fixture bus";
        Bus.Removable = TRUE;
        return Machine->addRootDevice(Bus);
    }

    KH_DEVNODE_INFO Child(ULONG Index)
    {
        std::u16string Id = u"FIXBUS\\Child_0" + std::u16string(1, (char16_t)(u'0' + Index));
        auto Info = Machine->deviceByHardwareId(Id);
        EXPECT_TRUE(Info.has_value()) << "no device FIXBUS\\Child_0" << Index;
        return Info.value_or(KH_DEVNODE_INFO{});
    }

    /* The user path of a child's FixFunc interface. */
    std::u16string InterfacePath(ULONG Index)
    {
        std::u16string Instance = Child(Index).InstancePath;
        for (const KH_DEVICE_INTERFACE &I : KhDeviceInterfaces(&GUID_FIXTURE_INTERFACE, FALSE))
            if (I.InstancePath == Instance)
                return tavik::machine::UserPathFromSymbolicLink(I.SymbolicLink);
        ADD_FAILURE() << "child " << Index << " has no interface";
        return std::u16string();
    }

    size_t LogMark() const { return FixtureLogLines().size(); }

    static std::vector<std::string> LogSince(size_t Mark)
    {
        std::vector<std::string> Lines = FixtureLogLines();
        return std::vector<std::string>(Lines.begin() + (ptrdiff_t)std::min(Mark, Lines.size()), Lines.end());
    }

    static bool Contains(const std::vector<std::string> &Lines, const std::string &Line)
    {
        return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
    }

    /* Every expected line occurs, in this order (other lines may come between). */
    static void ExpectInOrder(const std::vector<std::string> &Lines, const std::vector<std::string> &Expected)
    {
        auto At = Lines.begin();
        for (const std::string &Line : Expected) {
            auto Found = std::find(At, Lines.end(), Line);
            if (Found == Lines.end()) {
                std::string All;
                for (const std::string &L : Lines)
                    All += "\n  " + L;
                ADD_FAILURE() << "expected \"" << Line << "\" (in this order) in the log:" << All;
                return;
            }
            At = Found + 1;
        }
    }

    std::filesystem::path Folder;
    std::unique_ptr<tavik::machine::Machine> Machine;
};
