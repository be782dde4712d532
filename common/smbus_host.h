// Direct byte-data transactions on the PCH SMBus host controller, polled with its interrupt disabled.
// Each call is one complete transaction; no state survives between calls. A transaction's outcome
// is not reported: a device that does not answer leaves whatever host data 0 held.
//
// The read runs in SMM, where a software SMI can arrive while another owner (an operating-system
// driver) is in the middle of its own transaction. It first takes the controller's in-use flag:
// reading host status sets the flag and returns it as it was. A flag that was already set means the
// controller belongs to someone else; the read then touches nothing more and reports it. The write
// runs in the single-threaded DXE phase and starts at once.
#ifndef BOARD_COMMON_SMBUS_HOST_H_
#define BOARD_COMMON_SMBUS_HOST_H_

#include "efi/efi_base.h"

// Host controller registers (I/O, 8 bits each).
#define SMBUS_HOST_STATUS 0x00u
#define SMBUS_HOST_CONTROL 0x02u
#define SMBUS_HOST_COMMAND 0x03u
#define SMBUS_HOST_ADDRESS 0x04u
#define SMBUS_HOST_DATA0 0x05u

#define SMBUS_STATUS_CLEAR_ALL 0xBFu   // write-one-to-clear every status bit but the in-use flag
#define SMBUS_STATUS_RELEASE 0x40u     // clears the in-use flag: hands the controller back
#define SMBUS_STATUS_IN_USE 0x40u      // read: the flag as it was before this read set it
#define SMBUS_CONTROL_START_BYTE_DATA 0x48u  // start, byte-data command, interrupt disabled
#define SMBUS_STATUS_DONE_OR_BYTE 0x9Eu  // completion, device error, bus error, failed, byte done
#define SMBUS_STATUS_DONE 0x1Eu          // completion, device error, bus error, failed

#define SMBUS_FIRST_WAIT_PASSES 0x6000u  // each pass: one delay-port read, one status read
#define SMBUS_SECOND_WAIT_COUNT 0x4000u  // decreased before each status read: 16383 reads

#ifdef __cplusplus
extern "C" {
#endif

// AddressByte is the 7-bit address in bits 7:1 with the direction in bit 0 (1 = read), sent unchanged.
// TRUE with host data 0 in *Data at the end of the transaction; FALSE, with *Data unchanged and no
// other port touched, when another owner holds the controller.
BOOLEAN SmbusHostReadByte(UINT8 Command, UINT8 AddressByte, UINT8* Data);
void SmbusHostWriteByte(UINT8 Command, UINT8 AddressByte, UINT8 Data);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_COMMON_SMBUS_HOST_H_
