/*
 * InstrumentMachineTest.h - GoogleTest fixture over the machine builder:
 * a test's fixture names the drivers in the builder's options, and this
 * gives it the machine on a state folder of the test's own, its boot and
 * shutdown, and its parts by the names the tests use (Device, Bus,
 * Machine). The kernel fixture underneath fails a test for a verifier
 * violation or a block left behind.
 *
 * Host test code on the stand-in kernel.
 */
#pragma once

#include <KernelTestFixture.h>
#include <TestStateFolder.h>

#include <Machine/InstrumentMachine.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class InstrumentMachineTest : public KernelTest {
protected:
    /* The machine of the options on the folder Prefix-<pid>-<suite>-<test>
     * (emptied first); not booted yet. */
    void MakeMachine(const std::string &Prefix, tavik::machine::InstrumentMachine::Options Options)
    {
        Folder = TestStateFolder(Prefix);
        Options.stateFolder = Folder;
        Pc = std::make_unique<tavik::machine::InstrumentMachine>(std::move(Options));
        Device = &Pc->instrument();
    }

    /* A machine that does not come up fails the test. */
    void BootMachine()
    {
        std::string Error;
        const bool Booted = Pc->boot(&Error);
        Bus = &Pc->bus();
        Machine = &Pc->machine();
        ASSERT_TRUE(Booted) << Error;
    }

    /* Every device removed (each driver unloads and is leak-checked), then
     * the bus. End the user processes first. */
    void ShutdownMachine()
    {
        Pc->shutdown();
        Bus = nullptr;
        Machine = nullptr;
    }

    void TearDown() override
    {
        Pc.reset();
        std::filesystem::remove_all(Folder);
        KernelTest::TearDown();
    }

    std::optional<KH_DEVNODE_INFO> InstrumentNode() const { return Pc->instrumentNode(); }
    std::optional<KH_DEVNODE_INFO> ChildNode() const { return Pc->childNode(); }

    std::filesystem::path Folder;
    std::unique_ptr<tavik::machine::InstrumentMachine> Pc;
    /* Pc's parts: the instrument, and the bus and machine while booted. */
    tavik::instrument::Instrument *Device = nullptr;
    tavik::usb::UsbBus *Bus = nullptr;
    tavik::machine::Machine *Machine = nullptr;
};
