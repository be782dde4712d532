// Protocol database of the DXE core: installation signals the arrival registrations, LocateProtocol
// with and without a registration key, handles and their interfaces, the system table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "dxe_core/dxe_fixture.h"
#include "sim/dxe/platform_protocols.h"

namespace sim {
namespace {

// Only the addresses of these matter: they are installed and compared as interface pointers.
int x_interface, y_interface, z_interface;

TEST_F(DxeCoreTest, SystemTableCarriesCheckedServiceTables) {
  EFI_SYSTEM_TABLE* st = core_->system_table();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  // Modules take the boot services at offset 96 and the runtime services at 88.
  EXPECT_EQ(*reinterpret_cast<EFI_BOOT_SERVICES**>(reinterpret_cast<uint8_t*>(st) + 96), bs_);
  EXPECT_EQ(*reinterpret_cast<EFI_RUNTIME_SERVICES**>(reinterpret_cast<uint8_t*>(st) + 88), rt_);
  // Each service table carries its own signature as well as the system table's.
  EXPECT_EQ(bs_->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(rt_->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  // For each of the three tables, HeaderSize bytes from the start of the header are copied and the
  // CRC32 field is zeroed in the copy. CalculateCrc32 over that copy must equal the stored value.
  // The live tables are not modified.
  for (EFI_TABLE_HEADER* header : {&st->Hdr, &bs_->Hdr, &rt_->Hdr}) {
    EFI_TABLE_HEADER copy = *header;
    std::vector<uint8_t> table(reinterpret_cast<uint8_t*>(header),
                               reinterpret_cast<uint8_t*>(header) + header->HeaderSize);
    reinterpret_cast<EFI_TABLE_HEADER*>(table.data())->CRC32 = 0;
    UINT32 crc = 0;
    ASSERT_EQ(bs_->CalculateCrc32(table.data(), table.size(), &crc), EFI_SUCCESS);
    EXPECT_EQ(crc, copy.CRC32);
  }
  // Every slot is filled: an unmodelled one answers EFI_UNSUPPORTED and is traced.
  auto connect = reinterpret_cast<EFI_STATUS(EFIAPI*)()>(bs_->ConnectController);
  EXPECT_EQ(connect(), EFI_UNSUPPORTED);
  // The stub is traced under the name of its slot.
  EXPECT_EQ(machine_.trace().Services("ConnectController").size(), 1u);
}

TEST_F(DxeCoreTest, InstallSignalsEachArrivalRegistrationOncePerInstall) {
  Probe notify_a, callback_a, watch_b;
  // callback_a is registered before notify_a, so the order in the log comes from TPL, not from
  // registration order.
  Watch(callback_a, "callback_a", kTestGuidA, TPL_CALLBACK);
  Watch(notify_a, "notify_a", kTestGuidA, TPL_NOTIFY);
  Watch(watch_b, "b", kTestGuidB, TPL_CALLBACK);
  EXPECT_TRUE(log_.empty());  // registering does not signal

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kTestGuidA, EFI_NATIVE_INTERFACE, &x_interface),
            EFI_SUCCESS);
  EXPECT_NE(handle, nullptr);
  // Both ran before the install returned, the TPL_NOTIFY one first.
  EXPECT_EQ(log_, (std::vector<std::string>{"notify_a@16", "callback_a@8"}));

  core_->InstallProtocol(kTestGuidA, &y_interface);  // the platform's installation, same effect
  // Installing on the existing handle adds kTestGuidB to it and signals only watch_b.
  core_->InstallProtocol(kTestGuidB, &z_interface, handle);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify_a@16", "callback_a@8", "notify_a@16",
                                            "callback_a@8", "b@8"}));
  // Once every notification has run, the TPL is back at application level and nothing is left
  // queued.
  EXPECT_EQ(core_->current_tpl(), TPL_APPLICATION);
  EXPECT_EQ(core_->PendingNotifications(), 0u);
}

TEST_F(DxeCoreTest, LocateProtocolGivesTheFirstInterfaceOrNotFound) {
  // It starts non-null, so the check below shows that a not-found call clears the out pointer.
  VOID* interface = &z_interface;
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
  core_->InstallProtocol(kTestGuidA, &x_interface);
  core_->InstallProtocol(kTestGuidA, &y_interface);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, nullptr, &interface), EFI_SUCCESS);
  // With two interfaces for one GUID, a call without a key returns the first one installed.
  EXPECT_EQ(interface, &x_interface);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->LocateProtocol(nullptr, nullptr, &interface), EFI_INVALID_PARAMETER);

  // The two refused calls are traced too, which makes four. calls[0].args is the GUID in registry
  // form, and statuses are stored in their 64-bit form, so success is 0.
  auto calls = machine_.trace().Services("LocateProtocol");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, "11111111-2222-3333-4444-555555555501");
  EXPECT_EQ(calls[0].status, 0x800000000000000Eull);
  EXPECT_EQ(calls[1].status, 0u);
}

TEST_F(DxeCoreTest, RegistrationKeyReportsEachNewInterfaceOnce) {
  core_->InstallProtocol(kTestGuidA, &x_interface);  // before the registration: not new to it
  Probe probe;
  VOID* key = Watch(probe, "watch", kTestGuidA, TPL_CALLBACK);
  VOID* interface = nullptr;
  // A key reports only interfaces installed after its registration, so x_interface is not new to
  // it.
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_NOT_FOUND);

  core_->InstallProtocol(kTestGuidA, &y_interface);
  core_->InstallProtocol(kTestGuidB, &x_interface);  // another GUID: not for this key
  core_->InstallProtocol(kTestGuidA, &z_interface);
  // Each call with the key returns the oldest interface not yet reported to that key and moves
  // past it: y_interface, then z_interface, then not found.
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &y_interface);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &z_interface);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_NOT_FOUND);
  // The key is bound to its GUID, and without a key the first interface is still found.
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidB, key, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &x_interface);

  // LocateHandle by the key sees the same stream of new handles.
  VOID* key2 = Watch(probe, "watch2", kTestGuidA, TPL_CALLBACK);
  EFI_HANDLE handle = core_->InstallProtocol(kTestGuidA, &x_interface);
  EFI_HANDLE found[2] = {};
  UINTN size = sizeof(found);
  // Exactly one handle is new to key2, so size comes back as the bytes of one handle.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, key2, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], handle);
  // That handle has now been reported, so a second call finds nothing new.
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, key2, &size, found), EFI_NOT_FOUND);
}

TEST_F(DxeCoreTest, ClosingTheWatchingEventEndsItsRegistration) {
  Probe probe;
  EFI_EVENT event = nullptr;
  VOID* key = Watch(probe, "watch", kTestGuidA, TPL_CALLBACK, &event);
  // Closing the event ends its registration. The install below then signals nothing, and the key
  // finds nothing and clears the out pointer.
  ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  core_->InstallProtocol(kTestGuidA, &x_interface);
  EXPECT_TRUE(log_.empty());
  VOID* interface = &y_interface;
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(interface, nullptr);
}

TEST_F(DxeCoreTest, HandlesCarryTheirInterfaces) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kTestGuidA, EFI_NATIVE_INTERFACE, &x_interface),
            EFI_SUCCESS);
  // A second GUID on the same handle; the same GUID again is refused.
  EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &kTestGuidB, EFI_NATIVE_INTERFACE, &y_interface),
            EFI_SUCCESS);
  // The same GUID twice on one handle is refused through the boot services; the core's own
  // InstallProtocol throws std::invalid_argument for the same case.
  EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &kTestGuidA, EFI_NATIVE_INTERFACE, &z_interface),
            EFI_INVALID_PARAMETER);
  EXPECT_THROW(core_->InstallProtocol(kTestGuidA, &z_interface, handle), std::invalid_argument);

  VOID* interface = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kTestGuidB, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &y_interface);
  // A known handle without the GUID gives EFI_UNSUPPORTED and clears the out pointer. An unknown
  // handle below gives EFI_INVALID_PARAMETER instead.
  EXPECT_EQ(bs_->HandleProtocol(handle, &gEfiLoadedImageProtocolGuid, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(interface, nullptr);

  // A local's address is not a handle the core gave out.
  int not_a_handle = 0;
  EFI_HANDLE bogus = &not_a_handle;
  // Each call runs while cases is being initialised, in order. Every one must be refused with
  // EFI_INVALID_PARAMETER; interface type 1 is not EFI_NATIVE_INTERFACE.
  struct Case {
    const char* what;
    EFI_STATUS status;
  } cases[] = {
      {"unknown handle", bs_->HandleProtocol(bogus, &kTestGuidA, &interface)},
      {"null handle", bs_->HandleProtocol(nullptr, &kTestGuidA, &interface)},
      {"null out pointer", bs_->HandleProtocol(handle, &kTestGuidA, nullptr)},
      {"install on unknown handle",
       bs_->InstallProtocolInterface(&bogus, &kTestGuidB, EFI_NATIVE_INTERFACE, &x_interface)},
      {"install without handle pointer",
       bs_->InstallProtocolInterface(nullptr, &kTestGuidB, EFI_NATIVE_INTERFACE, &x_interface)},
      {"install of another interface type",
       bs_->InstallProtocolInterface(&handle, &gEfiDevicePathProtocolGuid,
                                     static_cast<EFI_INTERFACE_TYPE>(1), &x_interface)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, EFI_INVALID_PARAMETER) << c.what;
}

TEST_F(DxeCoreTest, ReinstallSignalsAndUninstallRemoves) {
  Probe probe;
  VOID* key = Watch(probe, "watch", kTestGuidA, TPL_NOTIFY);
  EFI_HANDLE handle = core_->InstallProtocol(kTestGuidA, &x_interface);
  VOID* interface = nullptr;
  // This consumes x_interface from the key, so the next keyed call reports only what the reinstall
  // brings.
  ASSERT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_SUCCESS);

  // Reinstall requires the old interface to match the one the handle carries. y_interface does
  // not, so nothing changes.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(handle, &kTestGuidA, &y_interface, &z_interface),
            EFI_NOT_FOUND);
  EXPECT_EQ(bs_->ReinstallProtocolInterface(handle, &kTestGuidA, &x_interface, &z_interface),
            EFI_SUCCESS);
  // There is one log entry for the install and one for the successful reinstall; the failed
  // reinstall signalled nothing.
  EXPECT_EQ(log_.size(), 2u);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &z_interface);

  // Uninstall also matches on the interface, and x_interface has already been replaced.
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kTestGuidA, &x_interface), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kTestGuidA, &z_interface), EFI_SUCCESS);
  EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, nullptr, &interface), EFI_NOT_FOUND);
  // The handle had nothing else, so it is gone.
  EXPECT_FALSE(core_->IsHandle(handle));
  // A handle removed this way is refused just like one that never existed.
  EXPECT_EQ(bs_->HandleProtocol(handle, &kTestGuidA, &interface), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, LocateHandleBufferGivesPoolTheCallerFrees) {
  EFI_HANDLE first = core_->InstallProtocol(kTestGuidA, &x_interface);
  // kTestGuidB on its own handle sits between the two, so the list must skip it.
  core_->InstallProtocol(kTestGuidB, &y_interface);
  EFI_HANDLE second = core_->InstallProtocol(kTestGuidA, &z_interface);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kTestGuidA, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  // The handle array is a single pool block the caller owns. After it is freed, the not-found call
  // allocates nothing, so the count is zero.
  EXPECT_EQ(core_->OutstandingPoolBlocks(), 1u);
  EXPECT_EQ(bs_->FreePool(handles), EFI_SUCCESS);
  EXPECT_EQ(
      bs_->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &count, &handles),
      EFI_NOT_FOUND);
  EXPECT_EQ(core_->OutstandingPoolBlocks(), 0u);

  // LocateHandle reports the size it needs first.
  EFI_HANDLE buffer[1];
  UINTN size = sizeof(buffer);
  // With room for one handle out of two, the call is refused and size is set to the bytes needed.
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kTestGuidA, nullptr, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
}

TEST(PlatformProtocolsTest, ScenarioNamesMapToTheirGuids) {
  EXPECT_EQ(GuidRegistryText(*PlatformProtocolGuid(kProtocolCodecVerb)),
            "3253A700-8296-4BF7-8A5B-C9EC0F22DD0C");
  EXPECT_EQ(GuidRegistryText(*PlatformProtocolGuid(kProtocolSetupAction)),
            "0C76BA16-8F2D-4CC7-87D1-B42B5436EC7D");
  EXPECT_EQ(GuidRegistryText(*PlatformProtocolGuid(kProtocolSmmAccess)),
            "3792095A-E309-4C1E-AA01-85F5655A17F1");
  // An unknown name gives an empty optional rather than a GUID.
  EXPECT_FALSE(PlatformProtocolGuid("no_such_protocol").has_value());
  // Every name the default scenario places resolves, and back again.
  Scenario scenario = DefaultScenario();
  // Every name in both scenario lists must resolve to a GUID, and PlatformProtocolName must map
  // that GUID back to the same name.
  for (const auto* list : {&scenario.dxe.protocols_at_start, &scenario.dxe.protocol_arrivals}) {
    for (const std::string& name : *list) {
      auto guid = PlatformProtocolGuid(name);
      ASSERT_TRUE(guid.has_value()) << name;
      EXPECT_EQ(PlatformProtocolName(*guid), name);
    }
  }
}

}  // namespace
}  // namespace sim
