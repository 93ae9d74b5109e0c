// The floating transfer-queue panel, shown by the frame on every page just
// above the player bar. The frame owns its open state. Placeholder until the
// panel lands.
export interface TransferQueuePanelProps {
  isOpen: boolean;
  onToggle: () => void;
}

export function TransferQueuePanel(_props: TransferQueuePanelProps) {
  return null;
}
