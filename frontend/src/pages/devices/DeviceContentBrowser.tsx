// What is on a connected player. A frame only: the back link and the heading.
import type { DeviceProfile } from '../../bridge/types';
import { BackLink, PageHeader } from './common';

export interface DeviceContentBrowserProps {
  device: DeviceProfile;
  onBack: () => void;
}

export function DeviceContentBrowser({ device, onBack }: DeviceContentBrowserProps) {
  return (
    <div className="page devices-page">
      <BackLink label="Back to Devices" onClick={onBack} />
      <PageHeader title={device.name} />
    </div>
  );
}
