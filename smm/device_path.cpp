// Joining two device paths: the path of the device the image came from and the file path of the
// image within it give the full path the SMM base protocol loads the second copy from.
#include "smm/hwmon_smm.h"

namespace {

constexpr UINT8 kEndNode[END_DEVICE_PATH_LENGTH] = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH, 0};

// The nodes of a path up to its end node, and the end node if the walk reached one.
struct DevicePathExtent {
  UINTN NodeBytes;       // every node before the end node
  const UINT8* EndNode;  // NULL when the walk stopped before an end node
};

BOOLEAN IsEndNode(const UINT8* Node) {
  return (Node[0] == END_DEVICE_PATH_TYPE || Node[0] == END_DEVICE_PATH_TYPE_LEGACY) &&
         Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Walks the nodes by their length fields. A node of type 0, or one whose length cannot even cover
// its own 4-byte header, ends the walk without counting: such a path has no end node, and its
// nodes up to there are all that is taken from it.
DevicePathExtent MeasureDevicePath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  DevicePathExtent Extent = {0, NULL};
  if (Path == NULL) {
    return Extent;
  }
  const UINT8* Node = (const UINT8*)Path;
  for (;;) {
    if (IsEndNode(Node)) {
      Extent.EndNode = Node;
      return Extent;
    }
    UINT16 Length = (UINT16)(Node[2] | (Node[3] << 8));
    if (Node[0] == 0 || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Extent;
    }
    Extent.NodeBytes += Length;
    Node += Length;
  }
}

void CopyBytes(UINT8* Destination, const UINT8* Source, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
}

}  // namespace

// Nodes of the first path without its end node, then the nodes of the second and the second's end
// node (a path without an end node gets a fresh one, so the result is always terminated). With
// both paths whole this is size(first) + size(second) - 4 bytes; with one path missing it is a copy
// of the other; with both missing, a lone end node.
EFI_DEVICE_PATH_PROTOCOL* JoinDevicePaths(CONST EFI_DEVICE_PATH_PROTOCOL* First,
                                          CONST EFI_DEVICE_PATH_PROTOCOL* Second) {
  DevicePathExtent FirstExtent = MeasureDevicePath(First);
  DevicePathExtent SecondExtent = MeasureDevicePath(Second);
  const UINT8* EndNode = kEndNode;
  if (Second != NULL && SecondExtent.EndNode != NULL) {
    EndNode = SecondExtent.EndNode;
  } else if (Second == NULL && FirstExtent.EndNode != NULL) {
    EndNode = FirstExtent.EndNode;
  }

  UINTN Size = FirstExtent.NodeBytes + SecondExtent.NodeBytes + END_DEVICE_PATH_LENGTH;
  UINT8* Joined = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, (VOID**)&Joined)) || Joined == NULL) {
    return NULL;
  }
  CopyBytes(Joined, (const UINT8*)First, FirstExtent.NodeBytes);
  CopyBytes(Joined + FirstExtent.NodeBytes, (const UINT8*)Second, SecondExtent.NodeBytes);
  CopyBytes(Joined + FirstExtent.NodeBytes + SecondExtent.NodeBytes, EndNode,
            END_DEVICE_PATH_LENGTH);
  return (EFI_DEVICE_PATH_PROTOCOL*)Joined;
}
