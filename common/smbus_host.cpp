#include "common/smbus_host.h"

#include "common/hw.h"
#include "common/platform.h"

// Both waits of a transaction: first until completion, an error or byte done (with a delay-port read
// per pass), then back to back until completion or an error. Bounded by counts, not by a timer.
static void SmbusHostWait(void) {
  for (UINT32 Pass = 0; Pass < SMBUS_FIRST_WAIT_PASSES; Pass++) {
    (void)PortRead8(IO_DELAY_PORT);
    if ((PortRead8(SMBUS_BASE + SMBUS_HOST_STATUS) & SMBUS_STATUS_DONE_OR_BYTE) != 0) {
      break;
    }
  }
  UINT32 Count = SMBUS_SECOND_WAIT_COUNT;
  while (--Count != 0) {
    if ((PortRead8(SMBUS_BASE + SMBUS_HOST_STATUS) & SMBUS_STATUS_DONE) != 0) {
      break;
    }
  }
}

static void SmbusHostClearAndRelease(void) {
  PortWrite8(SMBUS_BASE + SMBUS_HOST_STATUS, SMBUS_STATUS_CLEAR_ALL);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_STATUS, SMBUS_STATUS_RELEASE);
}

BOOLEAN SmbusHostReadByte(UINT8 Command, UINT8 AddressByte, UINT8* Data) {
  // Taking the in-use flag: when it was set already, the controller is someone else's and their
  // transaction must not be disturbed, nor their flag released.
  if ((PortRead8(SMBUS_BASE + SMBUS_HOST_STATUS) & SMBUS_STATUS_IN_USE) != 0) {
    return FALSE;
  }
  PortWrite8(SMBUS_BASE + SMBUS_HOST_STATUS, SMBUS_STATUS_CLEAR_ALL);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_COMMAND, Command);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_ADDRESS, AddressByte);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_CONTROL, SMBUS_CONTROL_START_BYTE_DATA);
  SmbusHostWait();
  *Data = PortRead8(SMBUS_BASE + SMBUS_HOST_DATA0);
  SmbusHostClearAndRelease();
  return TRUE;
}

void SmbusHostWriteByte(UINT8 Command, UINT8 AddressByte, UINT8 Data) {
  PortWrite8(SMBUS_BASE + SMBUS_HOST_STATUS, SMBUS_STATUS_CLEAR_ALL);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_COMMAND, Command);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_ADDRESS, AddressByte);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_DATA0, Data);
  PortWrite8(SMBUS_BASE + SMBUS_HOST_CONTROL, SMBUS_CONTROL_START_BYTE_DATA);
  SmbusHostWait();
  SmbusHostClearAndRelease();
}
